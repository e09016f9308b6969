// SPDX-License-Identifier: GPL-2.0-or-later
#include "key_queue.h"
#include "log.h"
#include "output_queue.h"
#include "print.h"
#include "state.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The smallest pipe the kernel gives: one page, which is 4 KiB on most
// machines and 64 KiB on some (ppc64el).
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A pipe of one page, `filled` bytes of it taken by a reader's backlog.
struct small_pipe {
    int ends[2] = {-1, -1};
    explicit small_pipe(size_t filled) {
        EXPECT_EQ(pipe2(ends, O_NONBLOCK), 0);
        EXPECT_EQ(fcntl(ends[1], F_SETPIPE_SZ, page), static_cast<int>(page));
        std::string filler(filled, 'f');
        EXPECT_EQ(write(ends[1], filler.data(), filler.size()),
                  static_cast<ssize_t>(filler.size()));
    }
    ~small_pipe() {
        close(ends[0]);
        close(ends[1]);
    }
    std::string take() {
        std::string got;
        char buffer[16384];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }
};

std::string text(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; i++)
        bytes += static_cast<char>('a' + i % 23);
    return bytes;
}

std::string pending(const output_queue &q) {
    return std::string(reinterpret_cast<const char *>(q.bytes) + q.sent, q.len - q.sent);
}

} // namespace

// A queue keeps what its descriptor did not take, in order, and goes on
// from there; a write never waits. A pipe takes a write of more than a page
// in part, and one that does not fit not at all.
TEST(OutputQueue, PartialWritesAndAFullDescriptor) {
    const struct {
        const char *name;
        size_t filled;
        size_t size;
        write_result result;
        size_t left;
    } cases[] = {
        {"all taken", 0, 100, WRITE_DONE, 0},
        {"exactly the room", 0, page, WRITE_DONE, 0},
        {"a part taken", 0, page + 1904, WRITE_PENDING, 1904},
        {"nothing taken", page, 300, WRITE_PENDING, 300},
    };
    for (const auto &c : cases) {
        small_pipe p(c.filled);
        output_queue q{.fd = p.ends[1]};
        const std::string bytes = text(c.size);
        output_put(q, bytes.data(), bytes.size());
        EXPECT_EQ(output_write(q), c.result) << c.name;
        EXPECT_EQ(pending(q), bytes.substr(c.size - c.left)) << c.name;
        EXPECT_EQ(q.waiting, c.result == WRITE_PENDING) << c.name;
        // A write while the descriptor is still full keeps it all.
        if (c.result == WRITE_PENDING) {
            EXPECT_EQ(output_write(q), WRITE_PENDING) << c.name;
            EXPECT_EQ(pending(q), bytes.substr(c.size - c.left)) << c.name;
        }
        // Once the reader takes its part, the rest follows in order.
        std::string got = p.take().substr(c.filled);
        output_put(q, "+", 1);
        EXPECT_EQ(output_write(q), WRITE_DONE) << c.name;
        got += p.take();
        EXPECT_EQ(got, bytes + "+") << c.name;
        EXPECT_FALSE(q.waiting) << c.name;
        free(q.bytes);
    }
}

// A failure is told apart from a full descriptor, and what failed stays
// queued for the caller to drop or report.
TEST(OutputQueue, FailureIsNoFullDescriptor) {
    const int refusing = open("/dev/null", O_RDONLY);
    ASSERT_GE(refusing, 0);
    output_queue q{.fd = refusing};
    output_put(q, "xyz", 3);
    EXPECT_EQ(output_write(q), WRITE_FAILED);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pending(q), "xyz");
    output_clear(q);
    EXPECT_FALSE(output_pending(q));
    close(refusing);
    free(q.bytes);
}

// The queue grows past any first size, and the room a write made is used
// before it grows: what is pending stays whole either way.
TEST(OutputQueue, GrowsAndReusesRoom) {
    small_pipe p(0);
    output_queue q{.fd = p.ends[1]};
    const std::string all = text(100000);
    for (size_t at = 0; at < all.size(); at += 1000)
        output_put(q, all.data() + at, 1000);
    EXPECT_EQ(pending(q), all);
    EXPECT_EQ(output_write(q), WRITE_PENDING);
    const size_t capacity = q.capacity;
    std::string got = p.take();
    // What a put needs fits in the room the write made.
    output_put(q, all.data(), 4000);
    EXPECT_EQ(q.capacity, capacity);
    while (output_write(q) == WRITE_PENDING)
        got += p.take();
    got += p.take();
    EXPECT_EQ(got, all + all.substr(0, 4000));
    free(q.bytes);
}

// A queue that cannot grow says so and stays as it was. The screen's and
// the log's then end the program rather than drop bytes unseen; once
// leaving has begun they drop them, as they drop what an output does not
// take in time. Far more than any machine has is asked for, and sizes whose
// doubling or sum with what is queued would wrap to a small one.
TEST(OutputQueue, NoMemoryEndsTheProgram) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "sanitizer build: its allocator stops on so large a request";
#endif
    std::vector<std::pair<const char *, size_t>> sizes = {
        {"past half the address space", SIZE_MAX / 2 + 1},
        {"all of the address space", SIZE_MAX},
    };
    if (sizeof(size_t) >= 8)
        sizes.emplace_back("64 TiB", static_cast<size_t>(uint64_t{1} << 46));
    else
        std::printf("Not asking for 64 TiB: size_t has %zu bits here\n", 8 * sizeof(size_t));
    const struct {
        const char *name;
        output_queue &queue;
        void (*put)(const void *data, size_t len);
    } owners[] = {
        {"the screen", screen_queue, screen_put},
        {"the log", log_queue, log_put},
    };
    for (const auto &[name, size] : sizes) {
        SCOPED_TRACE(name);
        // Read at run time: the compiler would otherwise see the copy it stands for.
        static volatile size_t huge;
        huge = size;
        static const unsigned char byte = 'x';
        {
            output_queue q;
            output_put(q, &byte, 1);
            EXPECT_EQ(output_room(q, huge), nullptr);
            EXPECT_FALSE(output_put(q, &byte, huge));
            // The queue is still the one it was: it takes more, and is
            // freed once (glibc ends the program on a second free).
            EXPECT_TRUE(output_put(q, &byte, 1));
            EXPECT_EQ(pending(q), "xx");
            free(q.bytes);
        }
        for (const auto &owner : owners) {
            SCOPED_TRACE(owner.name);
            static output_queue *queue;
            static void (*put)(const void *, size_t);
            queue = &owner.queue;
            put = owner.put;
            EXPECT_EXIT(
                {
                    // What the program's error report would print.
                    atexit([] { fputs(fatal_error, stderr); });
                    // The log's queue takes bytes only while it has a file.
                    queue->fd = STDOUT_FILENO;
                    output_clear(*queue);
                    put(&byte, 1);
                    put(&byte, huge);
                    exit(3);
                },
                ::testing::ExitedWithCode(EXIT_FAILURE), "^Out of memory$");
            EXPECT_EXIT(
                {
                    queue->fd = STDOUT_FILENO;
                    output_clear(*queue);
                    put(&byte, 1);
                    begin_leaving();
                    put(&byte, huge);
                    put(&byte, 1);
                    exit(pending(*queue) == "xx" && strcmp(fatal_error, "") == 0 ? 3 : 4);
                },
                ::testing::ExitedWithCode(3), "");
        }
    }
}

// The mark counts what is pending, not what went out before it.
TEST(OutputQueue, FullAtTheMark) {
    const struct {
        size_t len;
        size_t sent;
        bool full;
    } cases[] = {
        {0, 0, false},
        {output_mark - 1, 0, false},
        {output_mark, 0, true},
        {output_mark + 1, 1, true},
        {output_mark + 1, 2, false},
        {3 * output_mark, 2 * output_mark, true},
    };
    for (const auto &c : cases) {
        output_queue q{.len = c.len, .sent = c.sent};
        EXPECT_EQ(output_full(q), c.full) << c.len << " " << c.sent;
    }
}

namespace {

class KeyQueue : public testing::Test {
  protected:
    void SetUp() override { clear_key_queue(); }
    void TearDown() override { clear_key_queue(); }

    void type(const std::string &keys) {
        queue_typed_keys(reinterpret_cast<const unsigned char *>(keys.data()), keys.size());
    }
    // Handles the waiting keys, as the relay does once they took effect.
    void handle_all() {
        take_keys(waiting_count());
        settle_keys();
    }
};

} // namespace

// A quit is what the command filter would take for one: a q right after the
// prefix, where the prefix is itself no command key. Keys arrive in the
// given pieces, each searched when it comes.
TEST_F(KeyQueue, QuitFoundAsTheFilterWould) {
    const struct {
        const char *name;
        std::vector<std::string> pieces;
        bool quit;
    } cases[] = {
        {"plain", {"\x14q"}, true},
        {"a q alone", {"abcq"}, false},
        {"behind text", {"hello\x14q"}, true},
        {"across a boundary", {"abc\x14", "q"}, true},
        {"ctrl-t t then q", {"\x14tq"}, false},
        {"ctrl-t ctrl-t then q", {"\x14\x14q"}, true},
        {"the second prefix alone in a piece", {"\x14", "\x14", "q"}, true},
        {"the prefix then another key", {"\x14", "x", "q"}, false},
    };
    for (const auto &c : cases) {
        clear_key_queue();
        bool quit = false;
        for (const auto &piece : c.pieces) {
            type(piece);
            quit = quit_queued_from(key_number());
        }
        EXPECT_EQ(quit, c.quit) << c.name;
    }
}

// The prefix as the last key handled and the q as the next waiting one.
TEST_F(KeyQueue, QuitAfterAHandledPrefix) {
    type("ab\x14");
    handle_all();
    EXPECT_FALSE(quit_queued_from(key_number()));
    type("q");
    EXPECT_TRUE(quit_queued_from(key_number()));
    // Once the q is handled it is no longer waiting.
    handle_all();
    EXPECT_FALSE(quit_queued_from(key_number()));
}

// The queue moves its waiting keys to the front to make room, never the
// keys a failed write may take back; numbers stay good across the move.
TEST_F(KeyQueue, MakesRoomKeepingNumbersAndTakenBackKeys) {
    const std::string first(key_queue_size - 100, 'a');
    type(first);
    EXPECT_FALSE(key_queue_has_room());
    // Handled but not settled: a failed write may still take them back.
    take_keys(8192);
    EXPECT_FALSE(key_queue_has_room());
    settle_keys();
    EXPECT_TRUE(key_queue_has_room());
    const uint64_t number = key_number();
    type("\x14"
         "bc");
    EXPECT_EQ(key_number(), number);
    EXPECT_EQ(waiting_count(), first.size() - 8192 + 3);
    // A key taken after the move goes back to where it was.
    take_keys(waiting_count() - 2);
    EXPECT_EQ(take_back_to(number + first.size() - 8192), 'a');
    EXPECT_EQ(waiting_count(), 3u);
    EXPECT_EQ(waiting_keys()[0], 0x14);
    // A prefix handled as the queue starts again pairs with the q after it.
    take_keys(3);
    settle_keys();
    type("\x14");
    handle_all();
    type("q");
    EXPECT_TRUE(quit_queued_from(key_number()));
}

// Once every key is handled the queue starts again from the front, with
// room for a whole batch and the last key remembered for the quit search.
TEST_F(KeyQueue, StartsAgainOnceAllIsHandled) {
    const std::string full(key_queue_size, 'z');
    type(full);
    EXPECT_FALSE(key_queue_has_room());
    take_keys(key_queue_size - 1);
    settle_keys();
    type("\x14");
    EXPECT_EQ(waiting_count(), 2u);
    handle_all();
    EXPECT_TRUE(key_queue_has_room());
    type("q");
    EXPECT_EQ(waiting_count(), 1u);
    EXPECT_TRUE(quit_queued_from(key_number()));
}
