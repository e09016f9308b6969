// SPDX-License-Identifier: GPL-2.0-or-later
// The listing of serial devices present, by their stable names.
#pragma once

#include <cstdint>

constexpr const char *serial_by_id_dir = "/dev/serial/by-id/";

void list_devices(const char *dir = serial_by_id_dir);

// A watch on the directory that holds `path`, so that a wait wakes as soon
// as the node appears or its permissions change. Returns a descriptor that
// turns readable on such changes, or -1 when none could be set: the wait's
// timer then serves alone.
int watch_node_directory(const char *path);
// Reads what the watch has seen, so that it can turn readable again.
void drain_node_watch(int fd);

// Whether a failed check of the node (`error`, 0 for none) is reported now;
// `last_error` follows what was reported. A refusal is reported only once
// it has lasted `grace_ms`: udev gives a new node its group a moment after
// the node appears, and the wait may wake in between. `held_since_ms` (-1
// when nothing is held) keeps that moment between calls.
bool report_node_error(int error, int &last_error, int64_t now_ms, int64_t &held_since_ms,
                       int64_t grace_ms);
