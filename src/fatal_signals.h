// SPDX-License-Identifier: GPL-2.0-or-later
// Signals whose default action ends the program: the user's terminal and the
// device get their own settings back first, then the signal takes its course.
#pragma once

void install_fatal_signal_handlers();
