// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_file.h"

#include "config_path.h"
#include "config_reader.h"
#include "matcher.h"
#include "options.h"
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// Set when the file's reading ends early and the program with it: a key's
// value refused the file, memory ran out, or (`stopped` too) the wait for
// the pattern matcher stopped the program. The keys after it are neither
// read nor applied, as where the program stops at once.
bool refused = false;
bool stopped = false;

// Null when memory ran out, which is said here.
char *copy_text(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr)
        perror("vok");
    return copy;
}

// A value that could not be copied ends the reading.
void replace_text(char **field, char *value) {
    free(*field);
    *field = value;
    if (value == nullptr)
        refused = true;
}

int choose_section(void *, const char *section, const char *name, const char *value) {
    if (strcmp(name, "pattern") != 0)
        return 1;
    if (strcmp(value, config_file->arg) == 0) {
        replace_text(&config_file->section, copy_text(section));
        return 1;
    }
    regoff_t start;
    const pattern_match match = pattern_matches(value, config_file->arg, &start);
    if (match == PATTERN_STOPPED)
        stopped = refused = true;
    if (match == PATTERN_MATCHED) {
        replace_text(&config_file->captured, copy_text(config_file->arg + start));
        replace_text(&config_file->section, copy_text(section));
    }
    return 1;
}

void set_tty(const char *value) {
    replace_text(&config_file->tty, expand_tty_template(value, config_file->captured));
    settings.tty = config_file->tty;
}

// The one numeric key checked strictly: a rate the user mistyped must not
// become another rate.
void set_baudrate(const char *value) {
    int32_t rate;
    if (parse_integer_reported(value, &rate))
        settings.baudrate = static_cast<uint32_t>(rate);
    else
        refused = true;
}

// The number at the start of the value, as atoi reads it.
template <auto field> void set_number(const char *value) {
    settings.*field = static_cast<std::remove_reference_t<decltype(settings.*field)>>(atoi(value));
}

// Only a non-zero number switches on: "yes" leaves the switch off.
template <auto field> void set_switch(const char *value) {
    settings.*field = atoi(value) != 0;
}

// Keys whose values become text owned by config_file and shown by settings.
template <auto owned, auto setting> void set_text(const char *value) {
    replace_text(&(config_file->*owned), copy_text(value));
    settings.*setting = config_file->*owned;
}

struct key_row {
    const char *name;
    void (*apply)(const char *value);
};

constexpr key_row key_rows[] = {
    {"tty", set_tty},
    {"baudrate", set_baudrate},
    {"databits", set_number<&settings_record::databits>},
    {"flow", set_text<&config_file_record::flow, &settings_record::flow>},
    {"stopbits", set_number<&settings_record::stopbits>},
    {"parity", set_text<&config_file_record::parity, &settings_record::parity>},
    {"output-delay", set_number<&settings_record::output_delay>},
    {"no-autoconnect", set_switch<&settings_record::no_autoconnect>},
    {"log", set_switch<&settings_record::log>},
    {"local-echo", set_switch<&settings_record::local_echo>},
    {"timestamp", set_timestamp_from_text},
    {"log-filename", set_text<&config_file_record::log_filename, &settings_record::log_filename>},
    {"map", set_text<&config_file_record::map, &settings_record::map>},
    {"color", set_number<&settings_record::color>},
};

// Unknown keys, and `pattern`, which only chose the section, are passed over.
int apply_key(void *, const char *section, const char *name, const char *value) {
    if (refused || (section[0] != '\0' && strcmp(section, config_file->section) != 0))
        return 1;
    for (const key_row &row : key_rows) {
        if (strcmp(name, row.name) == 0) {
            row.apply(value);
            break;
        }
    }
    return 1;
}

const char *profile_argument(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            return argv[i];
    }
    return nullptr;
}

} // namespace

char *expand_tty_template(const char *pattern, const char *captured) {
    // User text: copied piece by piece, never used as a format.
    const char *hole = strstr(pattern, "%s");
    if (hole == nullptr)
        return copy_text(pattern);
    const char *fill = captured ? captured : "";
    size_t head = static_cast<size_t>(hole - pattern);
    size_t fill_len = strlen(fill);
    size_t tail = strlen(hole + 2);
    char *result = static_cast<char *>(malloc(head + fill_len + tail + 1));
    if (result == nullptr) {
        perror("vok");
        return nullptr;
    }
    memcpy(result, pattern, head);
    memcpy(result + head, fill, fill_len);
    memcpy(result + head + fill_len, hole + 2, tail + 1);
    return result;
}

start_outcome config_load(int argc, char **argv) {
    config_file = static_cast<config_file_record *>(calloc(1, sizeof *config_file));
    if (config_file == nullptr) {
        perror("vok");
        return START_STOP_FAILURE;
    }
    config_file->path = config_choose_path();
    config_file->arg = profile_argument(argc, argv);
    if (config_file->arg == nullptr || config_file->path == nullptr)
        return START_GO_ON;

    // A missing or unreadable file simply chooses nothing, as does a device.
    refused = stopped = false;
    const int chosen = parse_config_file(config_file->path, choose_section, nullptr, &refused);
    stop_matcher();
    if (stopped || chosen == config_read_stopped)
        return START_STOPPED;
    if (refused)
        return START_STOP_FAILURE;
    if (config_file->section == nullptr)
        return START_GO_ON;

    int result = parse_config_file(config_file->path, apply_key, nullptr, &refused);
    if (result == config_read_stopped)
        return START_STOPPED;
    if (refused)
        return START_STOP_FAILURE;
    if (result < 0) {
        fprintf(stderr, "Error: unable to parse configuration file (%d)\n", result);
        return START_STOP_FAILURE;
    }
    return START_GO_ON;
}

void config_cleanup() {
    if (config_file == nullptr)
        return;
    char *config_file_record::*owned[] = {
        &config_file_record::tty,          &config_file_record::flow, &config_file_record::parity,
        &config_file_record::log_filename, &config_file_record::map,  &config_file_record::captured,
        &config_file_record::section,      &config_file_record::path,
    };
    for (auto field : owned)
        free(config_file->*field);
    free(config_file);
    config_file = nullptr;
}
