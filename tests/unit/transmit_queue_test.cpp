// SPDX-License-Identifier: GPL-2.0-or-later
#include "transmit_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One queueing call: single-byte keys from key `key_index` on, or ("\r\n")
// the CR LF pair of that key.
struct queued {
    std::string keys;
    size_t key_index;
};

const std::string pair = "\r\n";

} // namespace

// A write that fails at a byte of the queue: the unit holding that byte
// counts and is echoed, whatever part of it went out; the relay resumes with
// the key after it, and what the keys after it added to the count is taken
// back. A CR LF pair is one unit, from one key. The keys of one queue
// follow one another: a command empties the queue before it runs.
TEST(TransmitQueue, FailedWriteRollsBackToTheUnit) {
    const struct {
        const char *name;
        std::vector<queued> queue;
        size_t failed_at;
        size_t resume_key;
        size_t uncounted;
        std::string echoed;
        bool whole_before;
    } cases[] = {
        {"first of single keys", {{"abc", 0}}, 0, 1, 2, "a", false},
        {"middle of single keys", {{"abc", 0}}, 1, 2, 1, "ab", true},
        {"last of single keys", {{"abc", 0}}, 2, 3, 0, "abc", true},
        {"queue begun after a command", {{"ab", 5}}, 1, 7, 0, "ab", true},
        {"CR of a pair", {{"a", 0}, {pair, 1}, {"b", 2}}, 1, 2, 1, "a\r\n", true},
        {"LF of a pair: the pair is one unit",
         {{"a", 0}, {pair, 1}, {"b", 2}},
         2,
         2,
         1,
         "a\r\n",
         true},
        {"a pair first", {{pair, 0}, {"x", 1}}, 0, 1, 1, "\r\n", false},
        {"key after a pair", {{pair, 0}, {"x", 1}}, 2, 2, 0, "\r\nx", true},
        {"pair after a run of single keys", {{"abc", 0}, {pair, 3}}, 1, 2, 3, "ab", true},
        {"run after a pair", {{pair, 0}, {"abc", 1}}, 3, 3, 1, "\r\nab", true},
    };
    for (const auto &c : cases) {
        auto q = std::make_unique<transmit_queue>();
        for (const queued &part : c.queue) {
            if (part.keys == pair)
                q->queue_pair(part.key_index);
            else
                q->queue_keys(reinterpret_cast<const unsigned char *>(part.keys.data()),
                              part.keys.size(), part.key_index);
        }
        const transmit_queue::roll_back back = q->roll_back_at(c.failed_at);
        EXPECT_EQ(back.resume_key, c.resume_key) << c.name;
        EXPECT_EQ(back.uncounted, c.uncounted) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(q->data), back.echo_end), c.echoed)
            << c.name;
        EXPECT_EQ(back.whole_before, c.whole_before) << c.name;
    }
}

// A queue written out starts afresh: the next key it takes is its first.
TEST(TransmitQueue, ResetStartsAgain) {
    auto q = std::make_unique<transmit_queue>();
    q->queue_pair(0);
    q->queue_keys(reinterpret_cast<const unsigned char *>("ab"), 2, 1);
    q->sent = q->echoed = 4;
    q->reset();
    EXPECT_FALSE(q->has_pairs);
    EXPECT_FALSE(q->needs_fsync);
    q->queue_keys(reinterpret_cast<const unsigned char *>("xyz"), 3, 9);
    EXPECT_EQ(q->room(), sizeof q->bytes - 3);
    const transmit_queue::roll_back back = q->roll_back_at(0);
    EXPECT_EQ(back.resume_key, 10u);
    EXPECT_EQ(back.uncounted, 2u);
    EXPECT_EQ(back.echo_end, 1u);
}

// Keys lent by the key queue are written from where they are; once anything
// joins them, or the queue must keep them past a move of the key queue, they
// are its own, and the lender may reuse its bytes.
TEST(TransmitQueue, LentKeysBecomeItsOwn) {
    const struct {
        const char *name;
        void (*then)(transmit_queue &);
        std::string queued;
    } cases[] = {
        {"kept while waiting", [](transmit_queue &q) { q.own(); }, "abc"},
        {"a key after them",
         [](transmit_queue &q) {
             q.queue_keys(reinterpret_cast<const unsigned char *>("d"), 1, 3);
         },
         "abcd"},
        {"a pair after them", [](transmit_queue &q) { q.queue_pair(3); }, "abc\r\n"},
    };
    for (const auto &c : cases) {
        auto q = std::make_unique<transmit_queue>();
        unsigned char lender[] = {'a', 'b', 'c'};
        q->lend_keys(lender, 3, 0);
        EXPECT_EQ(q->data, lender) << c.name;
        c.then(*q);
        memset(lender, 'x', sizeof lender);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(q->data), q->len), c.queued) << c.name;
        EXPECT_EQ(q->roll_back_at(1).resume_key, 2u) << c.name;
    }
    auto q = std::make_unique<transmit_queue>();
    const unsigned char lent[] = {'a'};
    q->lend_keys(lent, 1, 0);
    q->reset();
    EXPECT_EQ(q->data, q->bytes);
}
