// SPDX-License-Identifier: GPL-2.0-or-later
// What the fault tests share: the status lines they wait for, floods from
// the board, random data and where it differs, the program's descriptors,
// device settings the program would never choose, and the wait for an
// output that takes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "harness.h"
#include "turns_view.h"

namespace vok_test {

inline constexpr const char *disconnected = "Disconnected\033[0m\r\n";
inline constexpr const char *waiting = "Waiting for tty device..\033[0m\r\n";

// Floods take seconds even on a quiet machine; these bound a stuck run only.
constexpr milliseconds flood_timeout{240000};

// The board sending `data` from a thread of its own, so that the test can
// read the screen meanwhile; `repeat` sends it over and over until stopped.
class flood {
  public:
    flood(fake_device &dev, const std::string &data, bool repeat)
        : thread_([this, &dev, &data, repeat] { run(dev, data, repeat); }) {}
    ~flood() { stop(); }
    flood(const flood &) = delete;
    flood &operator=(const flood &) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Waits until all of a single pass is out.
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }
    bool complete() const { return complete_; }

  private:
    void run(fake_device &dev, const std::string &data, bool repeat) {
        const auto deadline = std::chrono::steady_clock::now() + flood_timeout;
        size_t at = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            at += dev.offer(std::string_view(data).substr(at), milliseconds{100});
            if (at < data.size())
                continue;
            if (!repeat) {
                complete_ = true;
                return;
            }
            at = 0;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> complete_{false};
    std::thread thread_;
};

// `n` bytes from a generator seeded with `seed`, without `excluded`.
std::string random_bytes(size_t n, uint32_t seed, int excluded = -1);

// Where two byte strings part, for a failure message that fits on a screen.
std::string first_difference(const std::string &got, const std::string &want);

// The program's open descriptors, as "N -> target".
std::vector<std::string> open_descriptors(pid_t pid);

// How often `what` occurs in `text`.
int count_of(const std::string &text, const std::string &what);

// Waits until the program waits for room on the screen or in the log and
// reads nothing from the device meanwhile: the output that takes nothing
// holds the relay. With `reading` the test goes on reading the screen
// meanwhile (a log is what stalls).
::testing::AssertionResult held(vok_process &vok, const turns_record &turns, bool reading);

} // namespace vok_test
