// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// An empty XDG_CONFIG_HOME counts as unset, as the XDG convention has it.
// HOME is taken as it is: unset gives no candidate, empty gives "/.vokrc".
const char *xdg_dir() {
    const char *value = getenv("XDG_CONFIG_HOME");
    return value && value[0] != '\0' ? value : nullptr;
}

char *join_path(const char *dir, const char *rest) {
    size_t len = strlen(dir) + strlen(rest) + 1;
    char *path = static_cast<char *>(malloc(len));
    if (path)
        snprintf(path, len, "%s%s", dir, rest);
    return path;
}

} // namespace

char *config_choose_path() {
    const char *xdg = xdg_dir();
    const char *home = getenv("HOME");
    if (xdg) {
        char *path = join_path(xdg, "/vok/vokrc");
        if (path && access(path, F_OK) == 0)
            return path;
        free(path);
    }
    if (home == nullptr)
        return nullptr;
    char *path = join_path(home, "/.config/vok/vokrc");
    if (path && access(path, F_OK) == 0)
        return path;
    free(path);
    return join_path(home, "/.vokrc");
}
