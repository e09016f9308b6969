// SPDX-License-Identifier: GPL-2.0-or-later
#include "transfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "process_figures.h"
#include "screen_check.h"

namespace relay_bench {

namespace {

// Writes `data` to fd from a thread of its own, so reading never waits on writing.
class writer {
  public:
    writer(int fd, const std::string &data)
        : thread_([this, fd, &data] {
              ok_ = write_all(fd, data.data(), data.size(), stall_timeout_ms);
          }) {}
    ~writer() { thread_.join(); }
    bool ok() const { return ok_; }

  private:
    std::atomic<bool> ok_{true};
    std::thread thread_;
};

// Reads fd into `sink` until `enough` says so; false on a stall or a fault.
template <class sink_fn, class enough_fn>
bool read_until(run &r, int fd, sink_fn sink, enough_fn enough) {
    static char buffer[1 << 18];
    while (!enough()) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {r.screen, POLLIN, 0}};
        int count = fd == r.screen ? 1 : 2;
        int n = poll(p, count, stall_timeout_ms);
        if (n <= 0) {
            r.error = "stalled";
            return false;
        }
        if (count == 2 && (p[1].revents & POLLIN)) {
            while (read(r.screen, buffer, sizeof buffer) > 0) {
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                if (!sink(buffer, static_cast<size_t>(got)))
                    return false;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.error = "program went away";
                return false;
            }
        }
    }
    return true;
}

// The screen's bytes go to the checker; what it finds wrong is the run's error.
auto into_checker(run &r, screen_checker &checker) {
    return [&r, &checker](const char *b, size_t n) {
        if (checker.feed(b, n))
            return true;
        r.error = checker.error();
        return false;
    };
}

// The device's bytes must be the typed data, from `pos` on.
auto as_typed(run &r, const std::string &data, size_t &pos) {
    return [&r, &data, &pos](const char *b, size_t n) {
        if (n > data.size() - pos || data.compare(pos, n, b, n) != 0) {
            r.error = "typed bytes changed on the way";
            return false;
        }
        pos += n;
        return true;
    };
}

// What a transfer costs the program: taken just before the first byte and
// again after the last.
struct meter {
    const run &r;
    double cpu_start;
    io_counts io_start;
    steady::time_point begin;

    transfer finish(bool ok) const {
        transfer t;
        t.seconds = seconds_since(begin);
        t.cpu = cpu_seconds(r.target) - cpu_start;
        t.peak = peak_kib(r.target);
        io_counts io_end = read_io(r.target);
        t.reads = static_cast<double>(io_end.reads - io_start.reads);
        t.writes = static_cast<double>(io_end.writes - io_start.writes);
        t.ok = ok;
        return t;
    }
};

meter start_meter(const run &r) {
    meter m{r, cpu_seconds(r.target), read_io(r.target), {}};
    m.begin = steady::now();
    return m;
}

} // namespace

bool check_log(run &r, const std::string &data) {
    // The log has the synchronising LF too, then exactly the data.
    if (read_file(r.log_path) != "\n" + data) {
        r.error = "log differs from the data";
        return false;
    }
    return true;
}

transfer receive(run &r, const std::string &data) {
    screen_checker checker(data, r.var);
    const meter m = start_meter(r);
    bool ok;
    {
        writer w(r.dev, data);
        ok = read_until(r, r.screen, into_checker(r, checker),
                        [&] { return checker.done() == data.size(); });
        ok = ok && w.ok();
    }
    return m.finish(ok);
}

transfer paste(run &r, const std::string &data) {
    size_t pos = 0;
    const meter m = start_meter(r);
    bool ok;
    {
        writer w(r.screen, data);
        ok = read_until(r, r.dev, as_typed(r, data, pos), [&] { return pos == data.size(); });
        ok = ok && w.ok();
    }
    return m.finish(ok);
}

bool paced(run &r, const std::string &data) {
    const size_t piece = kib;
    const bool rx = r.dir == DIR_RX;
    screen_checker checker(data, r.var);
    size_t pos = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        if (!write_all(rx ? r.dev : r.screen, data.data() + at, n, stall_timeout_ms)) {
            r.error = rx ? "device write stalled" : "typing stalled";
            return false;
        }
        bool ok = rx ? read_until(r, r.screen, into_checker(r, checker),
                                  [&] { return checker.done() >= at + n; })
                     : read_until(r, r.dev, as_typed(r, data, pos), [&] { return pos >= at + n; });
        if (!ok)
            return false;
    }
    return true;
}

} // namespace relay_bench
