// SPDX-License-Identifier: GPL-2.0-or-later
#include "board.h"

#include <algorithm>
#include <cctype>
#include <poll.h>
#include <unistd.h>

namespace vok_test {

namespace {

// A shell reads what it echoes in pieces of this size at most.
constexpr size_t shell_read = 4096;

// A UART never sends faster than its pace: when the test itself was held
// up, the bytes it missed go later, not all at once, and only what finds no
// room when it is due is lost.
constexpr std::chrono::milliseconds most_behind{20};

} // namespace

board::board(board_kind kind, size_t bytes_per_second)
    : kind_(kind),
      interval_(std::chrono::nanoseconds(1000000000 / std::max<size_t>(bytes_per_second, 1))) {}

// For the two unpaced kinds that never hold back reading, SIZE_MAX stands for no limit, so callers
// must cap the result to their buffer.
size_t board::read_limit(clock::time_point now) const {
    if (kind_ == board_kind::echoes_first)
        return pending_.empty() ? shell_read : 0;
    if (kind_ != board_kind::paced_uart)
        return SIZE_MAX;
    // At most 20 ms of missed time counts. The 1 is the byte due at `from` itself: with a 10 us
    // interval and `from` 35 us ago, 1 + 3 = 4 bytes may be read.
    const auto from = std::max(read_at_, now - most_behind);
    return from > now ? 0 : 1 + static_cast<size_t>((now - from) / interval_);
}

void board::took(std::string_view bytes, clock::time_point now) {
    switch (kind_) {
    case board_kind::takes_all:
        return;
    case board_kind::answers:
        for (char c : bytes)
            if (c >= 'a' && c <= 'z')
                pending_ += static_cast<char>(c - 'a' + 'A');
        return;
    case board_kind::paced_uart:
        // Charges the bytes from the same clamped start read_limit() used: 4 bytes at 10 us from
        // 35 us ago put the next read 5 us ahead.
        read_at_ =
            std::max(read_at_, now - most_behind) + interval_ * static_cast<long>(bytes.size());
        // An idle line starts its pace afresh.
        if (pending_.empty() && next_at_ < now)
            next_at_ = now;
        // The UART echoes too, so it shares the append below.
        [[fallthrough]];
    case board_kind::echoes_first:
        pending_ += bytes;
        return;
    }
}

// The view points into pending_, so it holds only until took(), sent() or clear() changes that
// string.
std::string_view board::due(clock::time_point now) {
    if (kind_ != board_kind::paced_uart)
        return pending_;
    due_ = 0;
    if (next_at_ + most_behind < now)
        next_at_ = now - most_behind;
    // Only counts; next_at_ itself moves in sent(), so asking twice before sending skips nothing.
    // With next_at_ 25 us ago and a 10 us interval, the slots at 25, 15 and 5 us ago make 3 bytes
    // due, if that many are pending.
    for (auto at = next_at_; due_ < pending_.size() && at <= now; at += interval_)
        due_++;
    return std::string_view(pending_).substr(0, due_);
}

void board::sent(size_t n) {
    if (kind_ != board_kind::paced_uart) {
        pending_.erase(0, n);
        return;
    }
    // `n` must not exceed the last due(), or the unsigned difference wraps. With 3 due and 1
    // taken, 2 are lost, yet all 3 leave pending_ and use up their time slots.
    lost_ += due_ - n;
    pending_.erase(0, due_);
    next_at_ += interval_ * static_cast<long>(due_);
    due_ = 0;
}

std::optional<board::clock::time_point> board::next_due() const {
    if (kind_ != board_kind::paced_uart)
        return std::nullopt;
    // With no echo pending, next_at_ has nothing to time, and only reading counts.
    return pending_.empty() ? read_at_ : std::min(read_at_, next_at_);
}

void board::clear() {
    pending_.clear();
    // Otherwise a later sent() would count the dropped bytes as lost. The loss count and the pace
    // times stay.
    due_ = 0;
}

std::string letters(size_t n) {
    std::string keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++)
        keys += static_cast<char>('a' + i % 26);
    return keys;
}

::testing::AssertionResult play_board(vok_process &vok, fake_device &dev, board &b,
                                      std::string_view keys,
                                      const std::function<bool(const std::string &taken)> &done,
                                      milliseconds timeout) {
    const auto deadline = board::clock::now() + timeout;
    std::string taken;
    while (!done(taken)) {
        const auto now = board::clock::now();
        if (now > deadline)
            return ::testing::AssertionFailure()
                   << "the board took " << taken.size() << " bytes, lost " << b.lost()
                   << ", and it did not end in time";
        if (!vok.running())
            return ::testing::AssertionFailure()
                   << "the program ended; the board took " << taken.size() << " bytes\n"
                   << vok.transcript();
        std::string_view out = b.due(now);
        int wait = 10;
        // Rounded up and kept to at least 1 ms, so that a byte due in 300 us does not make the
        // loop spin.
        if (const auto next = b.next_due(); out.empty() && next)
            wait = static_cast<int>(
                std::clamp<long>(std::chrono::ceil<milliseconds>(*next - now).count(), 1, 10));
        pollfd fds[2] = {
            {vok.terminal_fd(), static_cast<short>(POLLIN | (keys.empty() ? 0 : POLLOUT)), 0},
            {dev.master_fd(),
             static_cast<short>((b.read_limit(now) > 0 ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)),
             0}};
        // The paced UART writes what is due whether or not there is room.
        if (b.kind() == board_kind::paced_uart && !out.empty())
            wait = 0;
        // The result is not looked at: poll only sets the pause, and the transfers below are tried
        // regardless.
        poll(fds, 2, wait);
        if (!keys.empty()) {
            const ssize_t n = write(vok.terminal_fd(), keys.data(), keys.size());
            if (n > 0)
                keys.remove_prefix(static_cast<size_t>(n));
        }
        vok.collect();
        // Time has passed in poll, so the due bytes are counted afresh, and sent() settles exactly
        // this count.
        out = b.due(board::clock::now());
        if (!out.empty()) {
            const ssize_t n = write(dev.master_fd(), out.data(), out.size());
            b.sent(n > 0 ? static_cast<size_t>(n) : 0);
        }
        // The limit is asked again after each read because took() changes it: an echoing shell
        // drops to 0 and must write its echo in the next round first.
        for (size_t limit;
             (limit = std::min<size_t>(b.read_limit(board::clock::now()), 65536)) > 0;) {
            char buffer[65536];
            const ssize_t n = read(dev.master_fd(), buffer, limit);
            if (n <= 0)
                break;
            taken.append(buffer, static_cast<size_t>(n));
            b.took(std::string_view(buffer, static_cast<size_t>(n)), board::clock::now());
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace vok_test
