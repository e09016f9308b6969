// SPDX-License-Identifier: GPL-2.0-or-later
// The ctrl-t command prefix, the key commands and the settings listing.
#pragma once

constexpr unsigned char key_prefix = 0x14;

#include <cstdint>

// What a command leaves the relay's loop to do: the quit (the loop returns
// on it, and the program ends) and the break (sent once the driver's queue
// is empty, a wait of the loop's own).
enum key_action : uint32_t {
    KEY_DONE = 0,
    KEY_QUIT = 1,
    KEY_BREAK = 2,
};

// `out` and `forward` may be null (the wait loop sends nothing).
key_action key_command(unsigned char key, unsigned char prev_key, unsigned char *out,
                       bool *forward);
void show_configuration();
