// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration loader: the input becomes a configuration file and, in
// its first line, the profile argument. After config_load the chosen section,
// the captured text and every setting are compared with what a separate
// reading of the same file says they must be; config_cleanup must then free
// everything (the leak checker watches).
//
// Input layout: "<argument>\n<file>". Without a line end the whole input is
// the file and the argument is "usb2".
#include "config_file.h"
#include "matcher.h"
#include "options.h"
#include "state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ini.h>
#include <optional>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string config_dir;
std::string config_path;

struct entry {
    std::string section, name, value;
};

int collect(void *user, const char *section, const char *name, const char *value) {
    static_cast<std::vector<entry> *>(user)->push_back({section, name, value});
    return 1;
}

[[noreturn]] void fail(const char *what, const std::string &got, const std::string &want) {
    fprintf(stderr, "config_load: %s is \"%s\", expected \"%s\"\n", what, got.c_str(),
            want.c_str());
    abort();
}

std::string text_or(const char *text, const char *none) {
    return text ? text : none;
}

// Leading blanks, a sign, digits; nullopt when the number does not fit an
// int (conversion beyond that is not defined).
std::optional<int> leading_number(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && strchr(" \t\n\v\f\r", text[i]) && text[i] != '\0')
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > 2147483648LL)
            return std::nullopt;
    }
    long long number = negative ? -magnitude : magnitude;
    if (number > 2147483647LL)
        return std::nullopt;
    return static_cast<int>(number);
}

bool strict_number(const std::string &text, uint32_t *value) {
    size_t i = 0;
    while (i < text.size() && strchr(" \t\n\v\f\r", text[i]) && text[i] != '\0')
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    unsigned __int128 magnitude = 0;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        if (magnitude > (static_cast<unsigned __int128>(1) << 63))
            return false;
    }
    if (!negative && magnitude == (static_cast<unsigned __int128>(1) << 63))
        return false;
    uint64_t bits = static_cast<uint64_t>(magnitude);
    *value = static_cast<uint32_t>(negative ? ~bits + 1 : bits);
    return true;
}

struct expectation {
    std::optional<std::string> section, captured;
    bool refused = false;
    std::string tty, flow = "none", parity = "none", log_filename, map;
    uint32_t baudrate = 115200;
    std::optional<int> databits = 8, stopbits = 1, output_delay = 0, color = -1;
    std::optional<bool> no_autoconnect = false, log = false, local_echo = false;
    uint32_t timestamp = TIMESTAMP_NONE;
};

std::optional<bool> switched_on(const std::string &value) {
    std::optional<int> n = leading_number(value);
    if (!n)
        return std::nullopt;
    return *n != 0;
}

expectation expect(const std::vector<entry> &entries, const char *arg) {
    expectation e;
    if (arg == nullptr)
        return e;
    for (const entry &en : entries) {
        if (en.name != "pattern")
            continue;
        if (en.value == arg) {
            e.section = en.section;
            continue;
        }
        regex_t re;
        if (regcomp(&re, en.value.c_str(), REG_EXTENDED) != 0)
            continue; // Not compiled, not chosen: the loader's documented choice.
        regmatch_t m[2];
        if (regexec(&re, arg, 2, m, 0) == 0 && m[1].rm_so != -1 && m[1].rm_eo > m[1].rm_so) {
            e.section = en.section;
            e.captured = std::string(arg + m[1].rm_so);
        }
        regfree(&re);
    }
    if (!e.section)
        return e;
    for (const entry &en : entries) {
        if (en.name == "pattern" || (!en.section.empty() && en.section != *e.section))
            continue;
        const std::string &v = en.value;
        if (en.name == "tty") {
            // The first "%s" takes the captured text; the rest is literal.
            size_t hole = v.find("%s");
            e.tty = hole == std::string::npos
                        ? v
                        : v.substr(0, hole) + e.captured.value_or("") + v.substr(hole + 2);
        } else if (en.name == "baudrate") {
            if (!strict_number(v, &e.baudrate)) {
                e.refused = true;
                return e;
            }
        } else if (en.name == "databits") {
            e.databits = leading_number(v);
        } else if (en.name == "stopbits") {
            e.stopbits = leading_number(v);
        } else if (en.name == "output-delay") {
            e.output_delay = leading_number(v);
        } else if (en.name == "color") {
            e.color = leading_number(v);
        } else if (en.name == "no-autoconnect") {
            e.no_autoconnect = switched_on(v);
        } else if (en.name == "log") {
            e.log = switched_on(v);
        } else if (en.name == "local-echo") {
            e.local_echo = switched_on(v);
        } else if (en.name == "timestamp") {
            e.timestamp = v == "24hour-start" ? TIMESTAMP_24HOUR_START
                          : v == "iso8601"    ? TIMESTAMP_ISO8601
                                              : TIMESTAMP_24HOUR;
        } else if (en.name == "flow") {
            e.flow = v;
        } else if (en.name == "parity") {
            e.parity = v;
        } else if (en.name == "log-filename") {
            e.log_filename = v;
        } else if (en.name == "map") {
            e.map = v;
        }
    }
    return e;
}

void check_text(const char *what, const char *got, const std::string &want) {
    if (got == nullptr || want != got)
        fail(what, text_or(got, "(null)"), want);
}

template <typename T> void check_number(const char *what, T got, const std::optional<T> &want) {
    if (want && got != *want)
        fail(what, std::to_string(got), std::to_string(*want));
}

void check_optional(const char *what, const char *got, const std::optional<std::string> &want) {
    if (want.has_value() != (got != nullptr) || (want && *want != got))
        fail(what, text_or(got, "(none)"), want.value_or("(none)"));
}

void check(const expectation &e, bool baudrate_refused) {
    check_optional("the chosen section", config_file->section, e.section);
    check_optional("the captured text", config_file->captured, e.captured);
    if (e.refused != baudrate_refused)
        fail("the baudrate refusal", baudrate_refused ? "yes" : "no", e.refused ? "yes" : "no");
    if (e.refused)
        return; // The real program has stopped with "Error: Invalid digit".
    check_text("tty", settings.tty, e.tty);
    check_text("flow", settings.flow, e.flow);
    check_text("parity", settings.parity, e.parity);
    check_text("log-filename", settings.log_filename, e.log_filename);
    check_text("map", settings.map, e.map);
    check_number<uint32_t>("baudrate", settings.baudrate, e.baudrate);
    check_number("databits", settings.databits, e.databits);
    check_number("stopbits", settings.stopbits, e.stopbits);
    check_number("output-delay", settings.output_delay, e.output_delay);
    check_number("color", settings.color, e.color);
    check_number("no-autoconnect", settings.no_autoconnect, e.no_autoconnect);
    check_number("log", settings.log, e.log);
    check_number("local-echo", settings.local_echo, e.local_echo);
    check_number<uint32_t>("timestamp", settings.timestamp, e.timestamp);
    if (settings.list_devices)
        fail("list-devices", "on", "off");
    // Texts that came from the file must be the record's own copies, which
    // cleanup frees; anything else would dangle or leak.
    if (!e.tty.empty() && settings.tty != config_file->tty)
        fail("tty's owner", "elsewhere", "config_file");
}

// glibc's regcomp needs memory exponential in nested repetition: every "+"
// in a+++++... about quadruples it, and nested counted repetition multiplies
// the counts. Such files are a known way to exhaust memory (see
// tests/robustness); here they would only make the fuzzer stop at the first
// one, so inputs with such patterns are passed over. A back reference with
// any repetition makes the matcher backtrack, in time exponential in the
// argument's length: passed over as well.
bool pattern_too_costly(const std::vector<entry> &entries) {
    for (const entry &en : entries) {
        if (en.name != "pattern")
            continue;
        size_t repeats = 0, counted = 0;
        bool back_reference = false;
        for (size_t i = 0; i < en.value.size(); i++) {
            char c = en.value[i];
            repeats += c == '+' || c == '*' || c == '?' || c == '{';
            counted += c == '{';
            back_reference |= c == '\\' && i + 1 < en.value.size() && en.value[i + 1] >= '1' &&
                              en.value[i + 1] <= '9';
        }
        if (repeats > 8 || counted > 1 || (back_reference && repeats > 0))
            return true;
    }
    return false;
}

} // namespace

namespace {

// The fuzzer ends with exit() once its runs are done: the directory goes with
// it, as every run of the corpus would leave one behind otherwise.
void remove_config_dir() {
    unlink(config_path.c_str());
    rmdir((config_dir + "/vok").c_str());
    rmdir(config_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir_template[] = "/tmp/vok-fuzz-config-XXXXXX";
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? std::string(tmp) + "/vok-fuzz-config-XXXXXX" : dir_template;
    std::vector<char> dir(base.begin(), base.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    config_dir = dir.data();
    atexit(remove_config_dir);
    mkdir((config_dir + "/vok").c_str(), 0700);
    config_path = config_dir + "/vok/vokrc";
    setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
    setenv("HOME", config_dir.c_str(), 1);
    // The loader's "reg error" and timestamp warnings would drown the
    // fuzzer's own report, which goes to standard error.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    // A process started for each input with a pattern would be most of the
    // run: the patterns are matched here, as where none can be started.
    match_patterns_here(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string argument = "usb2";
    size_t line_end = input.find('\n');
    if (line_end != std::string::npos) {
        argument = input.substr(0, line_end);
        argument.resize(strnlen(argument.c_str(), argument.size()));
        input.erase(0, line_end + 1);
    }

    // A new file each time: ext4 writes a file emptied by its open out to
    // the disk when it is closed, which would be most of each run.
    unlink(config_path.c_str());
    FILE *file = fopen(config_path.c_str(), "wb");
    if (file == nullptr || fwrite(input.data(), 1, input.size(), file) != input.size()) {
        perror("writing the configuration file");
        abort();
    }
    fclose(file);

    std::vector<entry> entries;
    ini_parse(config_path.c_str(), collect, &entries);
    if (pattern_too_costly(entries))
        return -1;

    char program[] = "vok";
    std::vector<char> arg_text(argument.begin(), argument.end());
    arg_text.push_back('\0');
    char *argv[] = {program, arg_text.data(), nullptr};
    const char *profile = arg_text[0] == '-' ? nullptr : arg_text.data();

    reset_state();
    // A bad baudrate is the one refusal a readable file can bring.
    const bool baudrate_refused = config_load(2, argv) == START_STOP_FAILURE;
    if (config_file == nullptr || config_file->path == nullptr || config_path != config_file->path)
        fail("the path", config_file ? text_or(config_file->path, "(none)") : "(no record)",
             config_path);
    if (config_file->arg != profile)
        fail("the profile argument", text_or(config_file->arg, "(none)"),
             text_or(profile, "(none)"));
    check(expect(entries, profile), baudrate_refused);
    config_cleanup();
    if (config_file != nullptr)
        fail("the record after cleanup", "kept", "freed");
    // settings may point into the freed record; start the next run clean.
    reset_state();
    return 0;
}
