// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> listing(const std::string &dir) {
    testing::internal::CaptureStdout();
    list_devices(dir.c_str());
    std::string text = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n');
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST(Devices, ListsEveryLink) {
    temp_dir dir;
    // Targets are not checked: a dangling link is listed as well.
    ASSERT_EQ(symlink("../../ttyUSB0", dir.file("usb-FTDI_A-if00-port0").c_str()), 0);
    ASSERT_EQ(symlink("../../ttyACM0", dir.file("usb-Board_B-if00").c_str()), 0);
    const std::string prefix = dir.path() + "/";
    EXPECT_EQ(listing(prefix), (std::vector<std::string>{prefix + "usb-Board_B-if00",
                                                         prefix + "usb-FTDI_A-if00-port0"}));
}

TEST(Devices, NothingForAnEmptyOrMissingDirectory) {
    temp_dir dir;
    EXPECT_TRUE(listing(dir.path() + "/").empty());
    EXPECT_TRUE(listing(dir.file("by-id/")).empty());
}

namespace {

// One change to the files on the way to the node, and whether the wait must
// wake for it.
struct change {
    enum { make_dir, remove_dir, make_link, rename_to, make_node, allow } what;
    std::string from;
    std::string to{};
    bool wakes = true;
};

change mkdir_(std::string dir) {
    return {change::make_dir, std::move(dir)};
}
change rmdir_(std::string dir) {
    return {change::remove_dir, std::move(dir)};
}
// A link at `at` that reads `target`.
change link_(std::string target, std::string at) {
    return {change::make_link, std::move(target), std::move(at)};
}
change rename_(std::string from, std::string to) {
    return {change::rename_to, std::move(from), std::move(to)};
}
// A node that nobody may read yet, and the permissions it gets later.
change node_(std::string node) {
    return {change::make_node, std::move(node)};
}
change allow_(std::string node) {
    return {change::allow, std::move(node)};
}
change unnoticed(change c) {
    c.wakes = false;
    return c;
}

void make(const temp_dir &dir, const change &c) {
    const std::string from = dir.file(c.from), to = dir.file(c.to);
    int result = -1;
    switch (c.what) {
    case change::make_dir:
        result = mkdir(from.c_str(), 0755);
        break;
    case change::remove_dir:
        result = rmdir(from.c_str());
        break;
    case change::make_link:
        result = symlink(c.from.c_str(), to.c_str());
        break;
    case change::rename_to:
        result = rename(from.c_str(), to.c_str());
        break;
    case change::make_node:
        result = mknod(from.c_str(), S_IFREG, 0);
        break;
    case change::allow:
        result = chmod(from.c_str(), 0660);
        break;
    }
    ASSERT_EQ(result, 0) << c.from << " " << c.to << ": " << strerror(errno);
}

// The wait's side of the watch: on every wake it reads what the watch saw
// and follows the path, until nothing more is pending.
class path_watch {
  public:
    explicit path_watch(std::string path)
        : path_(std::move(path)), watch_(open_node_watch(path_.c_str())) {}
    ~path_watch() { close_node_watch(watch_); }
    path_watch(const path_watch &) = delete;
    path_watch &operator=(const path_watch &) = delete;

    int fd() const { return watch_.fd; }
    // Whether a change made before the call has woken the wait. Events are
    // queued by the call that makes the change: no waiting needed.
    bool woken() { return pending() && settles(); }
    // A watch that stays readable after the wait has taken its events
    // would make the wait spin.
    bool settles() {
        for (int turn = 0; turn < 5; turn++) {
            drain_node_watch(watch_.fd);
            follow_node_path(watch_, path_.c_str());
            if (!pending())
                return true;
        }
        return false;
    }

  private:
    bool pending() const {
        struct pollfd p = {watch_.fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    std::string path_;
    node_watch watch_;
};

// Puts the working directory back at the end of a case with a relative path.
class working_dir {
  public:
    explicit working_dir(const std::string &dir) {
        if (getcwd(saved_, sizeof saved_) == nullptr || chdir(dir.c_str()) != 0)
            ADD_FAILURE() << "chdir " << dir << ": " << strerror(errno);
    }
    ~working_dir() {
        if (chdir(saved_) != 0)
            ADD_FAILURE() << "chdir back: " << strerror(errno);
    }
    working_dir(const working_dir &) = delete;
    working_dir &operator=(const working_dir &) = delete;

  private:
    char saved_[PATH_MAX] = "";
};

} // namespace

// udev removes /dev/serial/by-id and /dev/serial when the last link goes and
// makes them again for the next device; the link's node gets its group in
// another directory. Every change on the way must wake the wait, or the
// device waits for the timer.
TEST(NodeWatch, FollowsThePathWhateverVanishes) {
    const char *const by_id = "serial/by-id/board";
    const struct {
        const char *name;
        const char *path;
        bool relative;
        std::vector<change> before;
        std::vector<change> during;
    } cases[] = {
        {"directories missing at the start",
         by_id,
         false,
         {node_("tty")},
         {mkdir_("serial"), mkdir_("serial/by-id"), link_("../../tty", by_id), allow_("tty")}},
        {"a relative path",
         by_id,
         true,
         {node_("tty")},
         {mkdir_("serial"), mkdir_("serial/by-id"), link_("../../tty", by_id), allow_("tty")}},
        {"directories removed and made again",
         by_id,
         false,
         {node_("tty"), mkdir_("serial"), mkdir_("serial/by-id")},
         // Only the nearest directory is watched, not those above it.
         {unnoticed(node_("other")), rmdir_("serial/by-id"), rmdir_("serial"), mkdir_("serial"),
          mkdir_("serial/by-id"), link_("../../tty", by_id)}},
        {"made elsewhere and renamed into place",
         by_id,
         false,
         {node_("tty"), mkdir_("new"), mkdir_("new/by-id"), link_("../../tty", "new/by-id/board")},
         {rename_("new", "serial")}},
        {"the watched directory renamed away, another made",
         by_id,
         false,
         {node_("tty"), mkdir_("serial"), mkdir_("serial/by-id")},
         {rename_("serial/by-id", "serial/old"), unnoticed(node_("serial/old/x")),
          mkdir_("serial/by-id"), link_("../../tty", by_id)}},
        {"the link's target gets its permissions",
         "by-id/board",
         false,
         {mkdir_("dev"), node_("dev/tty"), mkdir_("by-id"), link_("../dev/tty", "by-id/board")},
         {allow_("dev/tty")}},
        {"a link to a link, each part made in turn",
         "by-id/board",
         false,
         {mkdir_("by-id"), link_("../alias", "by-id/board")},
         {link_("dev/tty", "alias"), mkdir_("dev"), node_("dev/tty"), allow_("dev/tty")}},
        // Every link's directory is watched, not only the first and the
        // last: the middle one re-pointed at another node.
        {"a link in the middle of a chain re-pointed",
         "h1/l",
         false,
         {mkdir_("h1"), mkdir_("h2"), mkdir_("h3"), mkdir_("h4"), node_("h3/dev"), node_("h4/dev"),
          link_("../h3/dev", "h2/l"), link_("../h2/l", "h1/l")},
         {link_("../h4/dev", "h2/new"), rename_("h2/new", "h2/l"), unnoticed(node_("h3/other")),
          allow_("h4/dev")}},
        {"a chain of three links, the middle one made last",
         "a/l",
         false,
         {mkdir_("a"), mkdir_("b"), mkdir_("c"), mkdir_("d"), node_("d/dev"),
          link_("../b/l", "a/l"), link_("../d/dev", "c/l")},
         {link_("../c/l", "b/l"), rename_("c/l", "c/old"), link_("../d/dev", "c/l"),
          allow_("d/dev")}},
        {"a link that comes back pointing elsewhere",
         "by-id/board",
         false,
         {mkdir_("by-id"), node_("tty0"), node_("tty1"), link_("../tty0", "by-id/old")},
         {rename_("by-id/old", "by-id/board"), allow_("tty0"), link_("../tty1", "by-id/new"),
          rename_("by-id/new", "by-id/board"), allow_("tty1")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        for (const change &step : c.before)
            make(dir, step);
        std::optional<working_dir> cwd;
        if (c.relative)
            cwd.emplace(dir.path());
        const std::string path = c.relative ? c.path : dir.file(c.path);
        path_watch watch(path);
        ASSERT_GE(watch.fd(), 0);
        EXPECT_TRUE(watch.settles()) << "woken with nothing changed";
        int i = 0;
        for (const change &step : c.during) {
            make(dir, step);
            EXPECT_EQ(watch.woken(), step.wakes) << "step " << i << ": " << step.from;
            i++;
        }
        struct stat node;
        EXPECT_EQ(stat(path.c_str(), &node), 0) << "the node is there at the end";
    }
}

TEST(NodeWatch, RefusalRightAfterTheNodeAppearedIsHeldBack) {
    // Each step: the check's error (0 when the node can be used), the time in
    // ms, and whether the wait reports it.
    struct step {
        int error;
        int64_t now;
        bool reported;
    };
    const struct {
        const char *what;
        int first_error;
        std::vector<step> steps;
    } cases[] = {
        {"missing, then usable", 0, {{ENOENT, 0, true}, {ENOENT, 1000, false}, {0, 1500, false}}},
        {"udev sets the group in time",
         0,
         {{ENOENT, 0, true}, {EACCES, 100, false}, {EACCES, 150, false}, {0, 160, false}}},
        {"the group never comes",
         0,
         {{ENOENT, 0, true},
          {EACCES, 100, false},
          {EACCES, 1099, false},
          {EACCES, 1100, true},
          {EACCES, 2100, false}}},
        // Right after a session the wait may first see the new node.
        {"node back before the first check",
         0,
         {{EACCES, 0, false}, {0, 40, false}, {ENOENT, 50, true}}},
        {"refused from the start",
         0,
         {{EACCES, 0, false}, {EACCES, 999, false}, {EACCES, 1000, true}, {EACCES, 2000, false}}},
        {"node gone again while held",
         0,
         {{ENOENT, 0, true},
          {EACCES, 100, false},
          {ENOENT, 200, false},
          {EACCES, 300, false},
          {EACCES, 1299, false},
          {EACCES, 1300, true}}},
        {"reported again after a connection", ENOENT, {{0, 0, false}, {ENOENT, 10, true}}},
        {"other errors are not held", ENOENT, {{EIO, 0, true}}},
    };
    for (const auto &c : cases) {
        int last_error = c.first_error;
        int64_t held_since = -1;
        int i = 0;
        for (const auto &s : c.steps) {
            EXPECT_EQ(report_node_error(s.error, last_error, s.now, held_since, 1000), s.reported)
                << c.what << ", step " << i++;
        }
    }
}
