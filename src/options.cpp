// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <type_traits>

namespace {

void print_version() {
    printf("vok v%s\n", VOK_VERSION);
    printf("Written by the vok developers.\n");
    printf("This is free software: you may use, change and share it.\n");
}

using option_handler = start_outcome (*)(const char *value, char **argv);

template <auto field> start_outcome set_number(const char *value, char **) {
    int32_t number;
    if (!parse_integer_reported(value, &number))
        return START_STOP_FAILURE;
    settings.*field = static_cast<std::remove_reference_t<decltype(settings.*field)>>(number);
    return START_GO_ON;
}

// Texts are kept by reference: the argument vector lives as long as the program.
template <auto field> start_outcome set_text(const char *value, char **) {
    settings.*field = value;
    return START_GO_ON;
}

template <auto field> start_outcome set_flag(const char *, char **) {
    settings.*field = true;
    return START_GO_ON;
}

start_outcome set_timestamp(const char *value, char **) {
    set_timestamp_from_text(value);
    return START_GO_ON;
}

// No value attached leaves the name absent: the log builds one when it opens.
start_outcome set_log(const char *value, char **) {
    settings.log = true;
    settings.log_filename = value;
    return START_GO_ON;
}

// A code above 255 is refused; a negative one asks for the list of colours,
// after which the program ends.
start_outcome set_color(const char *value, char **) {
    if (!parse_integer_reported(value, &settings.color))
        return START_STOP_FAILURE;
    if (settings.color > 255) {
        printf("Error: Invalid color code\n");
        return START_STOP_FAILURE;
    }
    if (settings.color < 0) {
        printf("Available color codes:\n");
        for (int code = 0; code <= 255; code++)
            printf(" \033[1;38;5;%dmThis is color code %d\033[0m\n", code, code);
        return START_STOP_SUCCESS;
    }
    return START_GO_ON;
}

start_outcome show_version(const char *, char **) {
    print_version();
    return START_STOP_SUCCESS;
}

start_outcome show_usage(const char *, char **argv) {
    print_usage(argv);
    return START_STOP_SUCCESS;
}

// One row per option: the getopt tables and the help text are made from
// here, so an option cannot be parsed without being listed, or the reverse.
// `value` is what the help shows after the long name.
struct option_row {
    char short_name;
    const char *long_name;
    int argument;
    const char *value;
    const char *help;
    option_handler handle;
};

constexpr option_row option_rows[] = {
    {'b', "baudrate", required_argument, " <bps>", "Baud rate (default: 115200)",
     set_number<&settings_record::baudrate>},
    {'d', "databits", required_argument, " 5|6|7|8", "Data bits (default: 8)",
     set_number<&settings_record::databits>},
    {'f', "flow", required_argument, " hard|soft|none", "Flow control (default: none)",
     set_text<&settings_record::flow>},
    {'s', "stopbits", required_argument, " 1|2", "Stop bits (default: 1)",
     set_number<&settings_record::stopbits>},
    {'p', "parity", required_argument, " odd|even|none", "Parity (default: none)",
     set_text<&settings_record::parity>},
    {'o', "output-delay", required_argument, " <ms>", "Output delay (default: 0)",
     set_number<&settings_record::output_delay>},
    {'n', "no-autoconnect", no_argument, "", "Disable automatic connect",
     set_flag<&settings_record::no_autoconnect>},
    {'e', "local-echo", no_argument, "", "Enable local echo",
     set_flag<&settings_record::local_echo>},
    {'t', "timestamp", optional_argument, "[=<format>]", "Enable timestamp (default: 24hour)",
     set_timestamp},
    {'L', "list-devices", no_argument, "", "List available serial devices",
     set_flag<&settings_record::list_devices>},
    {'l', "log", optional_argument, "[=<filename>]", "Log to file", set_log},
    {'m', "map", required_argument, " <flags>", "Map special characters",
     set_text<&settings_record::map>},
    {'c', "color", required_argument, " <code>", "Colorize vok text", set_color},
    {'v', "version", no_argument, "", "Display version", show_version},
    {'h', "help", no_argument, "", "Display help", show_usage},
};

constexpr size_t option_count = sizeof option_rows / sizeof option_rows[0];

// getopt's two forms of the table: a letter, then one colon for a required
// value or two for an optional one.
struct getopt_tables {
    struct option long_options[option_count + 1];
    char short_options[option_count * 3 + 1];
};

constexpr getopt_tables make_getopt_tables() {
    getopt_tables t{};
    size_t n = 0;
    for (size_t i = 0; i < option_count; i++) {
        const option_row &row = option_rows[i];
        t.long_options[i] = {row.long_name, row.argument, nullptr, row.short_name};
        t.short_options[n++] = row.short_name;
        for (int colons = row.argument; colons > 0; colons--)
            t.short_options[n++] = ':';
    }
    return t;
}

constexpr getopt_tables getopt_form = make_getopt_tables();

const option_row *find_option(int short_name) {
    for (const option_row &row : option_rows) {
        if (row.short_name == short_name)
            return &row;
    }
    return nullptr;
}

// What is left after the options: the device, or the profile argument to skip.
start_outcome take_device(int argc, char **argv) {
    if (settings.tty[0] != '\0') {
        // The configuration's tty came from the profile argument: skip it.
        if (optind < argc)
            optind++;
    } else if (optind < argc) {
        settings.tty = argv[optind++];
    }

    if (settings.tty[0] == '\0') {
        printf("Error: Missing device name\n");
        return START_STOP_FAILURE;
    }
    if (optind < argc) {
        printf("Error: Unknown argument ");
        while (optind < argc)
            printf("%s ", argv[optind++]);
        printf("\n");
        return START_STOP_FAILURE;
    }
    return START_GO_ON;
}

} // namespace

bool parse_integer_checked(const char *text, int32_t *value) {
    char *end;
    errno = 0;
    // 64 bits on every architecture (long has 32 on some), then cut to 32.
    long long result = strtoll(text, &end, 10);
    // strtoll accepts a text without digits (end == text); that is no number.
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *value = static_cast<int32_t>(result);
    return true;
}

bool parse_integer_reported(const char *text, int32_t *value) {
    if (parse_integer_checked(text, value))
        return true;
    printf("Error: Invalid digit\n");
    return false;
}

void set_timestamp_from_text(const char *word) {
    if (!timestamp_type_from_text(word, settings.timestamp))
        printf("Warning: Unknown timestamp type, falling back to '24hour' default format\n");
}

int32_t parse_integer(const char *text) {
    int32_t value;
    if (!parse_integer_reported(text, &value))
        exit(EXIT_FAILURE);
    return value;
}

void print_usage(char **argv) {
    printf("Usage: %s [<options>] <tty-device>\n", argv[0]);
    printf("\nOptions:\n");
    for (const option_row &row : option_rows) {
        char word[32];
        snprintf(word, sizeof word, "--%s%s", row.long_name, row.value);
        printf("  -%c, %-24s%s\n", row.short_name, word, row.help);
    }
    printf("\n"
           "See the man page for more details.\n"
           "\n"
           "In session, press ctrl-t q to quit.\n"
           "\n");
}

start_outcome parse_options(int argc, char **argv) {
    if (argc <= 1) {
        print_usage(argv);
        return START_STOP_SUCCESS;
    }

    // Zero makes getopt start afresh, so the parser can run more than once.
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, getopt_form.short_options, getopt_form.long_options,
                            nullptr)) != -1) {
        const option_row *row = find_option(c);
        // getopt_long has already explained a '?' on standard error.
        if (row == nullptr)
            return START_STOP_FAILURE;
        if (const start_outcome outcome = row->handle(optarg, argv); outcome != START_GO_ON)
            return outcome;
    }

    if (settings.list_devices)
        return START_GO_ON;
    return take_device(argc, argv);
}
