// SPDX-License-Identifier: GPL-2.0-or-later
// The listing of serial devices present, by their stable names.
#pragma once

#include <cstdint>

constexpr const char *serial_by_id_dir = "/dev/serial/by-id/";

void list_devices(const char *dir = serial_by_id_dir);

// The watches that wake a wait for the node at `path` as soon as it appears
// or its permissions change: one on the nearest directory on the way to the
// node that exists, and, when the path is a symbolic link, one on the way to
// each name the chain of links leads to, so that re-pointing any link of it
// wakes the wait. `fd` is -1 when inotify cannot be had: the wait's timer
// then serves alone.
constexpr int node_watch_slots = 41; // the path, and as many links as the kernel follows
struct node_watch {
    int fd;
    // -1 for a slot not in use; one directory may fill several.
    int wds[node_watch_slots];
};

// Sets the watches for `path`; the descriptor turns readable on changes.
node_watch open_node_watch(const char *path);
// Moves the watches to where `path` now leads: down as the missing
// directories appear, up as they vanish, after a link that now points
// elsewhere. Whatever appeared before a watch was set is left for the look
// at the node that follows.
void follow_node_path(node_watch &watch, const char *path);
// Reads what the watch has seen, so that it can turn readable again.
void drain_node_watch(int fd);
void close_node_watch(node_watch &watch);

// Whether a failed check of the node (`error`, 0 for none) is reported now;
// `last_error` follows what was reported. A refusal is reported only once
// it has lasted `grace_ms`: udev gives a new node its group a moment after
// the node appears, and the wait may wake in between. `held_since_ms` (-1
// when nothing is held) keeps that moment between calls.
bool report_node_error(int error, int &last_error, int64_t now_ms, int64_t &held_since_ms,
                       int64_t grace_ms);
