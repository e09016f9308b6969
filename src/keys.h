// SPDX-License-Identifier: GPL-2.0-or-later
// The ctrl-t command prefix, the key commands and the settings listing.
#pragma once

constexpr unsigned char key_prefix = 0x14;

// `out` and `forward` may be null (the wait loop sends nothing). False for
// the quit: the relay's loop returns on it, and the program ends.
bool key_command(unsigned char key, unsigned char prev_key, unsigned char *out, bool *forward);
void show_configuration();
