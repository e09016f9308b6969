#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The version number is kept in CMake's project line; everything else that
# shows it by hand must say the same: the manual pages, the newest NEWS entry
# and the newest Debian changelog entry. scripts/release runs this too.
# Usage: version_test.sh <source dir> <version>
set -u
source_dir=$1
version=$2
failures=0

check() {
    local what=$1 found=$2
    if [[ $found != "$version" ]]; then
        echo "FAIL: $what says [$found], the project is $version"
        failures=$((failures + 1))
    fi
}

for page in "$source_dir"/docs/*.1; do
    check "${page#"$source_dir"/} (.TH)" \
        "$(sed -n 's/^\.TH .* "[a-z-]* \([^"]*\)".*/\1/p' "$page" | head -n 1)"
done
check "NEWS" "$(sed -n 's/^vok \([^ ]*\) (.*/\1/p' "$source_dir/NEWS" | head -n 1)"
check "debian/changelog" \
    "$(sed -n '1s/^vok (\([^)-]*\)[^)]*).*/\1/p' "$source_dir/debian/changelog")"

[[ $failures -eq 0 ]] || exit 1
echo "version $version agrees everywhere"
