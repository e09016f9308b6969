// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file read for inih through the one signal-aware wait, so
// that a FIFO (whose open would block until a writer comes, and whose writer
// may never stop) cannot keep the user from ending the program.
#pragma once

#include <ini.h>

// What parse_config_file returns when its wait stopped the program
// (wait.h): the rest of the file is not read.
constexpr int config_read_stopped = -3;

// ini_parse's result for `path`; -1 when it cannot be opened, or is a
// device or a socket, which is no configuration; config_read_stopped. Once `*stop` is set (by the
// handler) the rest of the file is taken as absent: a FIFO's writer that
// never stops must not keep a refused file open.
int parse_config_file(const char *path, ini_handler handler, void *user,
                      const bool *stop = nullptr);
