// SPDX-License-Identifier: GPL-2.0-or-later
// The option parser on arbitrary argument vectors. The input is split at NUL
// bytes into the arguments after the program name. A parse that decides to
// stop (help, version, the colour list, every error) is done; one that goes
// on must have left settings as the program can use them.
#include "options.h"
#include "state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

constexpr size_t max_arguments = 16;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "parse_options: %s\n", what);
    abort();
}

struct arguments {
    std::vector<std::string> texts;
    std::vector<char *> argv;
};

// True when `text` is one of the default texts or points into an argument
// (getopt hands out pointers into the argument strings, never copies).
bool owned_by_arguments(const char *text, const std::vector<std::string> &texts) {
    for (const std::string &t : texts) {
        if (text >= t.data() && text <= t.data() + t.size())
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Usage texts and the colour list would drown the fuzzer's own report.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    arguments args;
    args.texts.emplace_back("vok");
    std::string rest(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= rest.size() && args.texts.size() <= max_arguments) {
        size_t end = rest.find('\0', start);
        if (end == std::string::npos)
            end = rest.size();
        if (size > 0)
            args.texts.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    for (std::string &t : args.texts)
        args.argv.push_back(t.data());
    args.argv.push_back(nullptr);
    int argc = static_cast<int>(args.texts.size());

    reset_state();
    const settings_record defaults = settings;
    // The diagnostics of getopt_long are not under test and cost time.
    opterr = 0;
    if (parse_options(argc, args.argv.data()) != START_GO_ON)
        return 0;

    if (!settings.list_devices && settings.tty[0] == '\0')
        fail("returned without a device");
    if (settings.color != -1 && (settings.color < 0 || settings.color > 255))
        fail("returned with a colour outside 0-255");
    if (settings.timestamp > TIMESTAMP_ISO8601)
        fail("returned with an unknown timestamp type");
    const struct {
        const char *name, *value, *fallback;
    } texts[] = {
        {"tty", settings.tty, defaults.tty},
        {"flow", settings.flow, defaults.flow},
        {"parity", settings.parity, defaults.parity},
        {"map", settings.map, defaults.map},
        {"log-filename", settings.log_filename, defaults.log_filename},
    };
    for (const auto &t : texts) {
        if (t.value == nullptr && strcmp(t.name, "log-filename") == 0)
            continue; // -l without a value: the automatic name comes later.
        if (t.value != t.fallback && !owned_by_arguments(t.value, args.texts))
            fail(t.name);
    }
    if (settings.log_filename == nullptr && !settings.log)
        fail("log-filename cleared while the log is off");
    return 0;
}
