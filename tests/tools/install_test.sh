#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a build into a temporary prefix and checks that every file lands
# where Debian's layout expects it, that the installed program runs, and that
# it needs no C++ runtime library (the README promises that).
# Usage: install_test.sh <build dir> <source dir> <version> [<sanitized: 1 or 0>]
set -u
build=$1
source_dir=$2
expected_version=$3
sanitized=${4:-0}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    rm -f "$prefix.log"
    exit 1
fi
rm -f "$prefix.log"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[[ -x $prefix/bin/vok ]] || fail "bin/vok missing or not executable"
[[ -x $prefix/bin/vok-sim-board ]] || fail "bin/vok-sim-board missing or not executable"
# The installed copies must be the files from the tree, not stale ones; the
# manual names the example configuration where this prefix put it.
page=$prefix/share/man/man1/vok.1
if [[ ! -f $page ]]; then
    fail "share/man/man1/vok.1 missing"
elif ! cmp -s "$page" <(sed "s|/usr/share/doc/vok/examples/vokrc|$prefix/share/doc/vok/examples/vokrc|" \
    "$source_dir/docs/vok.1"); then
    fail "share/man/man1/vok.1 differs from docs/vok.1 with the example's path in $prefix"
fi
for pair in "share/man/man1/vok-sim-board.1:docs/vok-sim-board.1" \
    "share/bash-completion/completions/vok:completion/vok" \
    "share/doc/vok/examples/vokrc:examples/vokrc"; do
    installed=$prefix/${pair%%:*}
    original=$source_dir/${pair#*:}
    if [[ ! -f $installed ]]; then
        fail "${pair%%:*} missing"
    elif ! cmp -s "$installed" "$original"; then
        fail "${pair%%:*} differs from ${pair#*:}"
    fi
done
if [[ -x $prefix/bin/vok ]]; then
    version=$("$prefix/bin/vok" -v </dev/null | head -n 1)
    [[ $version == "vok v$expected_version" ]] || fail "installed vok -v says [$version]"
fi
# The program is written without the C++ library's run-time parts, and the
# linker drops a library nothing is taken from, so the C++ runtime shows up
# here only when code starts to use it (a std::string is enough). The
# sanitizers' own run-time libraries bring it along, so their build is not
# held to this.
if [[ -x $prefix/bin/vok && $sanitized != 1 ]]; then
    runtime=$(readelf -d "$prefix/bin/vok" | sed -n 's/.*(NEEDED).*\[\(libstdc++\.so[^]]*\|libgcc_s\.so[^]]*\)\].*/\1/p')
    [[ -z $runtime ]] || fail "installed vok needs the C++ runtime: ${runtime//$'\n'/ }"
fi
# Nothing else: an install that spreads test programs around is as wrong as
# one that misses a file.
extra=$(cd "$prefix" && find . -type f | sort | grep -v -x -e ./bin/vok \
    -e ./bin/vok-sim-board -e ./share/man/man1/vok-sim-board.1 \
    -e ./share/man/man1/vok.1 -e ./share/bash-completion/completions/vok \
    -e ./share/doc/vok/examples/vokrc)
[[ -z $extra ]] || fail "unexpected files installed: $extra"

[[ $failures -eq 0 ]] || exit 1
echo "install layout ok"
