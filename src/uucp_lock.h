// SPDX-License-Identifier: GPL-2.0-or-later
// Lock files that other serial programs leave for a port they are using
// (LCK..<name> holding the owner's process number): read, never written.
#pragma once

#include <string_view>
#include <sys/types.h>

// Points the search of uucp_device_locked at other directories, a list
// ending in nullptr, instead of the system's: only tests do, so that their
// lock files never lie where other programs on the machine look.
void use_uucp_lock_dirs(const char *const *dirs);

// The process number a lock file holds: decimal digits (usually right-aligned
// in ten columns, then a newline, maybe more words after), or exactly four
// bytes in the machine's own order as older programs wrote it. 0 when the
// content is neither or names no possible process.
pid_t uucp_lock_pid(std::string_view content);

// Whether a lock file in one of `dirs` claims `device`: a regular file (not
// reached through a link) named after the last part of the path as given or
// of the node it resolves to, and holding the number of a live process other
// than this one; a zombie is not live.
bool uucp_lock_held(const char *device, const char *const *dirs);

// uucp_lock_held on the directories in use: the system's, or a test's.
bool uucp_device_locked(const char *device);
