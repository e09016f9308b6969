// SPDX-License-Identifier: GPL-2.0-or-later
// parse_integer_checked against a reference written from the rule alone:
// optional leading white space, an optional sign, one or more decimal digits
// and nothing else; the value must fit 64 bits and is then cut to 32.
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The C locale's white space, which is what the conversion skips.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool reference_parse(const char *text, int32_t *value) {
    const char *p = text;
    while (is_blank(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    // Magnitude kept unsigned; 2^63 is allowed only for a negative number.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    if (*p != '\0')
        return false;
    uint64_t bits = negative ? ~magnitude + 1 : magnitude;
    *value = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser sees C strings: the text ends at the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));

    int32_t expected = 0;
    int32_t actual = 0;
    bool expected_ok = reference_parse(text.c_str(), &expected);
    bool actual_ok = parse_integer_checked(text.c_str(), &actual);
    if (expected_ok != actual_ok || (expected_ok && expected != actual)) {
        fprintf(stderr, "parse_integer_checked(\"%s\"): got %s %d, expected %s %d\n", text.c_str(),
                actual_ok ? "accepted" : "rejected", actual, expected_ok ? "accepted" : "rejected",
                expected);
        abort();
    }
    return 0;
}
