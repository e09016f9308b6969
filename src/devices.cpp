// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>

void list_devices(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        printf("%s%s\n", dir, entry->d_name);
    }
    closedir(d);
}
