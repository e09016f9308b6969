// SPDX-License-Identifier: GPL-2.0-or-later
// The listing of serial devices present, by their stable names.
#pragma once

constexpr const char *serial_by_id_dir = "/dev/serial/by-id/";

void list_devices(const char *dir = serial_by_id_dir);
