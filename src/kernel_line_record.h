// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's own record of a tty's settings that carries the rate in its
// speed fields, and the two calls that read and write it. Its definitions
// clash with <termios.h>: only a file without that header may include this.
#pragma once

#include <asm/termbits.h>
#include <sys/ioctl.h>

#ifdef TCGETS2
// termios2, on every architecture that has it.
using kernel_line_record = struct termios2;
constexpr unsigned long get_kernel_line_record = TCGETS2;
constexpr unsigned long set_kernel_line_record = TCSETS2;
#else
// powerpc has no termios2: its own termios has the speed fields, and takes
// BOTHER through the ordinary calls.
using kernel_line_record = struct termios;
constexpr unsigned long get_kernel_line_record = TCGETS;
constexpr unsigned long set_kernel_line_record = TCSETS;
#endif
