#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The manual page renders without a single groff warning, and documents every
# long option the program itself lists in its usage text.
# Usage: manpage_test.sh <manual page> <vok binary>
set -u
page=$1
vok=$2
failures=0

warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ $? -ne 0 || -n $warnings ]]; then
    echo "FAIL: groff -man -ww -z $page:"
    echo "$warnings"
    failures=$((failures + 1))
fi

# In roff a hyphen in an option name is written \-.
text=$(sed 's/\\-/-/g' "$page")
options=$("$vok" --help </dev/null | grep -o -E -- '--[a-z][a-z-]*' | sort -u)
if [[ -z $options ]]; then
    echo "FAIL: no options found in the output of $vok --help"
    failures=$((failures + 1))
fi
for option in $options; do
    if ! grep -q -F -e "$option" <<<"$text"; then
        echo "FAIL: $option is not documented in $page"
        failures=$((failures + 1))
    fi
done

[[ $failures -eq 0 ]] || exit 1
echo "manual page ok"
