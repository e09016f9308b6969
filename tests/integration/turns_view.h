// SPDX-License-Identifier: GPL-2.0-or-later
// The test's side of the program's record of its turns (seam/turns.h): the
// file it lives in, the environment that preloads the library keeping it,
// and views of it taken while one and the same poll lasts. A test waits for
// such a view, an event the program must reach, instead of for a quiet
// moment, which a busy machine ends early.
#pragma once

#include "harness.h"
#include "seam/turns.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vok_test {

class turns_record {
  public:
    // The record's file, in the test's directory; any user may fill it, as
    // a program started as another one does.
    explicit turns_record(const temp_dir &dir);
    ~turns_record();
    turns_record(const turns_record &) = delete;
    turns_record &operator=(const turns_record &) = delete;

    const std::string &path() const { return path_; }
    const vok_turns::record *get() const { return record_; }
    vok_turns::record *get() { return record_; }
    // What the program's environment needs for the record about `device`;
    // `also` is preloaded after the record's library, found at `library`.
    std::vector<std::pair<std::string, std::optional<std::string>>>
    env(const std::string &device, const std::string &also = "",
        const std::string &library = VOK_TURNS) const;

  private:
    std::string path_;
    vok_turns::record *record_ = nullptr;
};

// The counts and the wait of one poll, seen whole: nullopt while the program
// is not waiting in poll.
struct wait_view {
    uint64_t terminal_read, device_read, terminal_written, device_written;
    // How many polls the program has begun, this one included.
    uint64_t polls;
    uint32_t events;
    int32_t timeout;
};
std::optional<wait_view> current_wait(const vok_turns::record *record);

// Waits until the program waits in poll with `holds` true of that wait,
// reading its output meanwhile when `reading`.
::testing::AssertionResult wait_in_poll(vok_process &vok, const turns_record &turns,
                                        const std::function<bool(const wait_view &)> &holds,
                                        std::string_view what, bool reading = true,
                                        milliseconds timeout = default_timeout);

} // namespace vok_test
