// SPDX-License-Identifier: GPL-2.0-or-later
// Linked only into the test copy of the program: VOK_TEST_LOCK_DIR replaces
// the system's lock directories, so a test plants lock files in a directory
// of its own and never in one that other programs on the machine read.
#include "uucp_lock.h"

#include <cstdlib>

namespace {

const char *test_lock_dirs[] = {nullptr, nullptr};

// The owner's list is a constant-initialised pointer, already set when this
// runs.
const bool lock_dirs_replaced = [] {
    const char *dir = getenv("VOK_TEST_LOCK_DIR");
    if (dir == nullptr)
        return false;
    test_lock_dirs[0] = dir;
    use_uucp_lock_dirs(test_lock_dirs);
    return true;
}();

} // namespace
