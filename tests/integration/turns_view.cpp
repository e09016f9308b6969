// SPDX-License-Identifier: GPL-2.0-or-later
#include "turns_view.h"

#include <chrono>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vok_test {

// The file is emptied and then grown to the record's size, so all counts start at zero. A failure
// is reported to the test without throwing, and record_ stays null when there is no mapping.
turns_record::turns_record(const temp_dir &dir) : path_(dir.file("turns")) {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // fchmod is needed because the mode given to open is narrower and subject to the umask.
    if (fd < 0 || ftruncate(fd, sizeof(vok_turns::record)) < 0 || fchmod(fd, 0666) < 0)
        ADD_FAILURE() << "cannot make " << path_;
    void *at = fd < 0 ? MAP_FAILED
                      : mmap(nullptr, sizeof(vok_turns::record), PROT_READ | PROT_WRITE, MAP_SHARED,
                             fd, 0);
    // The mapping outlives the descriptor.
    if (fd >= 0)
        close(fd);
    if (at != MAP_FAILED)
        record_ = static_cast<vok_turns::record *>(at);
}

turns_record::~turns_record() {
    if (record_)
        munmap(record_, sizeof(vok_turns::record));
}

// The separating colon is added only when `also` names a second library.
std::vector<std::pair<std::string, std::optional<std::string>>>
turns_record::env(const std::string &device, const std::string &also,
                  const std::string &library) const {
    return {{vok_turns::file_variable, path_},
            {vok_turns::device_variable, device},
            {"LD_PRELOAD", library + (also.empty() ? "" : ":" + also)},
            // The sanitizers' run-time need not come first here.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// Reads the record without a lock, accepting the fields only if the same poll lasted throughout.
std::optional<wait_view> current_wait(const vok_turns::record *r) {
    if (r == nullptr)
        return std::nullopt;
    const uint64_t polls = r->polls;
    if (!r->in_poll)
        return std::nullopt;
    wait_view v{r->terminal_read, r->device_read, r->terminal_written, r->device_written, polls,
                r->events,        r->timeout};
    // If `polls` was 7 and is now 8, the fields may mix two waits, so the view is dropped and the
    // caller looks again.
    if (!r->in_poll || r->polls != polls)
        return std::nullopt;
    return v;
}

::testing::AssertionResult wait_in_poll(vok_process &vok, const turns_record &turns,
                                        const std::function<bool(const wait_view &)> &holds,
                                        std::string_view what, bool reading, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Unread output could fill the terminal and keep the program from reaching the awaited
        // poll.
        if (reading)
            vok.collect();
        // Looked at before the deadline is checked, so even a zero timeout gets one look.
        if (const std::optional<wait_view> v = current_wait(turns.get()); v && holds(*v))
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "the program never waited " << what;
        // Its going into poll wakes nobody: the record is looked at again.
        std::this_thread::sleep_for(milliseconds{2});
    }
}

} // namespace vok_test
