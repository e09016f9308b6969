// SPDX-License-Identifier: GPL-2.0-or-later
// The boards behind the device's line, as the tests play them: what a board
// does with the bytes it takes, when it reads more, and what it says back.
// One model for every test that plays a board, so that they all mean the
// same by "a board that echoes".
#pragma once

#include "harness.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vok_test {

enum class board_kind {
    // Takes whatever comes and says nothing.
    takes_all,
    // Sends the upper-case form of each lower-case letter it takes.
    answers,
    // A board's shell: echoes every byte it takes, and writes that echo
    // before it reads more.
    echoes_first,
    // A UART without flow control: takes and echoes bytes at the pace of
    // its line, and an echoed byte that finds no room when it is due is
    // lost.
    paced_uart,
};

class board {
  public:
    using clock = std::chrono::steady_clock;

    explicit board(board_kind kind = board_kind::takes_all, size_t bytes_per_second = 100000);

    board_kind kind() const { return kind_; }
    // How much the board reads from the line now: nothing while an echoing
    // board still has echo to write; what its pace allows for the UART.
    size_t read_limit(clock::time_point now) const;
    // The board took these bytes from the line.
    void took(std::string_view bytes, clock::time_point now);
    // What the board sends now: for the paced UART, what is due by `now`.
    std::string_view due(clock::time_point now);
    // The line took `n` bytes of what was due. What the paced UART found no
    // room for is lost; the others keep it for later.
    void sent(size_t n);
    // When the paced UART may take or send its next byte.
    std::optional<clock::time_point> next_due() const;
    // Pulled out: what it had to say is gone.
    void clear();

    size_t lost() const { return lost_; }
    bool quiet() const { return pending_.empty(); }

  private:
    board_kind kind_;
    clock::duration interval_;
    std::string pending_;
    size_t due_ = 0;
    clock::time_point next_at_{};
    clock::time_point read_at_{};
    size_t lost_ = 0;
};

// A paste of `n` keys: the alphabet over and over, no command among them.
std::string letters(size_t n);

// Types `keys` on the program's terminal and plays `b` behind the device,
// all from one loop, until `done` holds, given everything the board took so
// far. The program's output is read all the while.
::testing::AssertionResult play_board(vok_process &vok, fake_device &dev, board &b,
                                      std::string_view keys,
                                      const std::function<bool(const std::string &taken)> &done,
                                      milliseconds timeout = default_timeout);

} // namespace vok_test
