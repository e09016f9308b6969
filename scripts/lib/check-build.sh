# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash disable=SC2034
# Sourced by scripts/test and scripts/differential. Their builds live in
# directories of their own with a build type of their own, so that build/ keeps
# whatever the user configured it with (a Release build, no warnings as
# errors) and the checks do not depend on it.

check_build_dir=build-test

# configure_check_build DIR [CMAKE ARGS...]
configure_check_build() {
  local dir=$1
  shift
  cmake -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
}
