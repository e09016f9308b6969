// SPDX-License-Identifier: GPL-2.0-or-later
// Signals whose default action ends the program: the user's terminal and the
// device get their own settings back first, then the signal takes its course.
// The file-size limit's signal is not one of them: it only fails the write.
#pragma once

void install_fatal_signal_handlers();
