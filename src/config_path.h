// SPDX-License-Identifier: GPL-2.0-or-later
// Where the configuration file is looked for.
#pragma once

// Candidate order: $XDG_CONFIG_HOME/vok/vokrc, $HOME/.config/vok/vokrc,
// $HOME/.vokrc. Returns a malloc'd path.
char *config_choose_path();
