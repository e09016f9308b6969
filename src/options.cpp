// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

const struct option long_options[] = {
    {"baudrate", required_argument, nullptr, 'b'},
    {"databits", required_argument, nullptr, 'd'},
    {"flow", required_argument, nullptr, 'f'},
    {"stopbits", required_argument, nullptr, 's'},
    {"parity", required_argument, nullptr, 'p'},
    {"output-delay", required_argument, nullptr, 'o'},
    {"no-autoconnect", no_argument, nullptr, 'n'},
    {"local-echo", no_argument, nullptr, 'e'},
    {"timestamp", optional_argument, nullptr, 't'},
    {"list-devices", no_argument, nullptr, 'L'},
    {"log", optional_argument, nullptr, 'l'},
    {"map", required_argument, nullptr, 'm'},
    {"color", required_argument, nullptr, 'c'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const char short_options[] = "b:d:f:s:p:o:net::Ll::m:c:vh";

void print_version() {
    printf("vok v%s\n", VOK_VERSION);
    printf("Written by the vok developers.\n");
    printf("This is free software: you may use, change and share it.\n");
}

void set_color(const char *value) {
    settings.color = parse_integer(value);
    if (settings.color > 255) {
        printf("Error: Invalid color code\n");
        exit(EXIT_FAILURE);
    }
    if (settings.color < 0) {
        printf("Available color codes:\n");
        for (int code = 0; code <= 255; code++)
            printf(" \033[1;38;5;%dmThis is color code %d\033[0m\n", code, code);
        exit(EXIT_SUCCESS);
    }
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

int32_t parse_integer(const char *text) {
    int32_t value;
    if (!parse_integer_checked(text, &value)) {
        printf("Error: Invalid digit\n");
        exit(EXIT_FAILURE);
    }
    return value;
}

void print_usage(char **argv) {
    printf("Usage: %s [<options>] <tty-device>\n", argv[0]);
    printf("\n"
           "Options:\n"
           "  -b, --baudrate <bps>        Baud rate (default: 115200)\n"
           "  -d, --databits 5|6|7|8      Data bits (default: 8)\n"
           "  -f, --flow hard|soft|none   Flow control (default: none)\n"
           "  -s, --stopbits 1|2          Stop bits (default: 1)\n"
           "  -p, --parity odd|even|none  Parity (default: none)\n"
           "  -o, --output-delay <ms>     Output delay (default: 0)\n"
           "  -n, --no-autoconnect        Disable automatic connect\n"
           "  -e, --local-echo            Enable local echo\n"
           "  -t, --timestamp[=<format>]  Enable timestamp (default: 24hour)\n"
           "  -L, --list-devices          List available serial devices\n"
           "  -l, --log[=<filename>]      Log to file\n"
           "  -m, --map <flags>           Map special characters\n"
           "  -c, --color <code>          Colorize vok text\n"
           "  -v, --version               Display version\n"
           "  -h, --help                  Display help\n"
           "\n"
           "See the man page for more details.\n"
           "\n"
           "In session, press ctrl-t q to quit.\n"
           "\n");
}

void parse_options(int argc, char **argv) {
    if (argc <= 1) {
        print_usage(argv);
        exit(EXIT_SUCCESS);
    }

    // Zero makes getopt start afresh, so the parser can run more than once.
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (c) {
        case 'b':
            settings.baudrate = static_cast<uint32_t>(parse_integer(optarg));
            break;
        case 'd':
            settings.databits = parse_integer(optarg);
            break;
        case 'f':
            settings.flow = optarg;
            break;
        case 's':
            settings.stopbits = parse_integer(optarg);
            break;
        case 'p':
            settings.parity = optarg;
            break;
        case 'o':
            settings.output_delay = parse_integer(optarg);
            break;
        case 'n':
            settings.no_autoconnect = true;
            break;
        case 'e':
            settings.local_echo = true;
            break;
        case 't':
            settings.timestamp = timestamp_type_from_text(optarg);
            break;
        case 'L':
            settings.list_devices = true;
            break;
        case 'l':
            settings.log = true;
            settings.log_filename = optarg;
            break;
        case 'm':
            settings.map = optarg;
            break;
        case 'c':
            set_color(optarg);
            break;
        case 'v':
            print_version();
            exit(EXIT_SUCCESS);
        case 'h':
            print_usage(argv);
            exit(EXIT_SUCCESS);
        default:
            // getopt_long has already explained the problem on standard error.
            exit(EXIT_FAILURE);
        }
    }

    if (settings.list_devices)
        return;

    if (settings.tty[0] != '\0') {
        // The configuration's tty came from the profile argument: skip it.
        if (optind < argc)
            optind++;
    } else if (optind < argc) {
        settings.tty = argv[optind++];
    }

    if (settings.tty[0] == '\0') {
        printf("Error: Missing device name\n");
        exit(EXIT_FAILURE);
    }
    if (optind < argc) {
        printf("Error: Unknown argument ");
        while (optind < argc)
            printf("%s ", argv[optind++]);
        printf("\n");
        exit(EXIT_FAILURE);
    }
}
