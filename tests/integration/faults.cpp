// SPDX-License-Identifier: GPL-2.0-or-later
#include "faults.h"

#include <filesystem>
#include <random>
#include <thread>

namespace vok_test {

std::string random_bytes(size_t n, uint32_t seed, int excluded) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes;
    bytes.reserve(n);
    // A draw equal to `excluded` is dropped and another taken, so the result still has exactly `n`
    // bytes; the default of -1 matches no draw from 0 to 255.
    while (bytes.size() < n) {
        int b = byte(generator);
        if (b != excluded)
            bytes += static_cast<char>(b);
    }
    return bytes;
}

std::string first_difference(const std::string &got, const std::string &want) {
    size_t at = 0;
    // Stops at the end of the shorter string too: "ab" against "abc" gives 2, a difference in
    // length alone.
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    if (at == got.size() && at == want.size())
        return "none";
    // `at` is at most either size, so `substr` cannot throw; a string that ended there shows as
    // empty quotes.
    return "at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + " (got " +
           std::to_string(got.size()) + "): got \"" + escape(got.substr(at, 16)) + "\", wanted \"" +
           escape(want.substr(at, 16)) + "\"";
}

std::vector<std::string> open_descriptors(pid_t pid) {
    namespace fs = std::filesystem;
    std::vector<std::string> fds;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may close between the listing and this read; the error code turns that into
        // an empty target instead of an exception.
        std::error_code ignored;
        fds.push_back(entry.path().filename().string() + " -> " +
                      fs::read_symlink(entry.path(), ignored).string());
    }
    return fds;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

::testing::AssertionResult held(vok_process &vok, const turns_record &turns, bool reading) {
    return wait_in_poll(
        vok, turns,
        [](const wait_view &v) {
            // An output wait that still includes device input does not count as held.
            return !(v.events & vok_turns::DEVICE_IN) &&
                   (v.events & (vok_turns::TERMINAL_OUT | vok_turns::OTHER_OUT));
        },
        "for an output with the device unread", reading);
}

} // namespace vok_test
