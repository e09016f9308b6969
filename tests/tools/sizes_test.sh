#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/sizes on a small tree where each definition sits at an edge: a
# function of exactly the limit and one past it, the shapes whose first line
# fools a reader of column 0 (a template line of its own, a function that
# returns a struct, a member defined in its class), the long definitions that
# are no function (a table, a class), the loop's dispatcher, and files at
# the limit and one past it.
# Usage: sizes_test.sh <source dir>
set -u
sizes=$1/scripts/sizes
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# N lines of a body, one statement each.
body() { for ((i = 0; i < $1; i++)); do echo "    n++;"; done; }

{
  echo "int at_limit() {"; body 78; echo "}"                # lines 1-80: 80
  echo
  echo "struct timeval returns_struct() {"; body 79; echo "}" # lines 82-162: 81
} >"$tree/a.cpp"
{
  echo "template <class T>"; echo "T templated(T n) {"; body 78; echo "}" # 1-81: 81
  echo "struct holder {"
  echo "  public:"
  echo "    int member() {"; body 79 | sed 's/^/    /'; echo "    }" # 84-164: 81
  body 90 | sed "s/n++;/int field;/"
  echo "};"
  echo "const int table[] = {"; body 90; echo "};"
} >"$tree/b.h"
{
  echo "template <int state> [[gnu::flatten]] int run_loop() {"; body 98; echo "}"
} >"$tree/c.cpp"
for ((i = 0; i < 450; i++)); do echo "x"; done >"$tree/at_limit.txt"
for ((i = 0; i < 451; i++)); do echo "x"; done >"$tree/over.txt"

check() {
  local what=$1 want_status=$2 want=$3
  shift 3
  local got status
  got=$("$sizes" "$@" 2>&1)
  status=$?
  if [[ $status -ne $want_status || $got != "$want" ]]; then
    printf 'FAIL: %s: status %d, want %d; output:\n%s\nwant:\n%s\n' \
      "$what" "$status" "$want_status" "$got" "$want"
    failures=$((failures + 1))
  fi
}

check "the tree" 1 "files over 450 lines: 1
  $tree/over.txt: 451 lines
functions over 80 lines: 3
  $tree/a.cpp:82 returns_struct: 81 lines
  $tree/b.h:1 templated: 81 lines
  $tree/b.h:84 member: 81 lines
  allowed: $tree/c.cpp:1 run_loop: 100 lines (the relay loop's dispatcher)" "$tree"
check "the dispatcher alone" 0 "files over 450 lines: 0
functions over 80 lines: 0
  allowed: $tree/c.cpp:1 run_loop: 100 lines (the relay loop's dispatcher)" "$tree/c.cpp"
check "a path that is not there" 2 "scripts/sizes: no file or directory $tree/none" "$tree/none"

[[ $failures -eq 0 ]] || exit 1
echo "scripts/sizes measures every edge"
