# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash disable=SC2154 # jobs: set by the caller
# Sourced by scripts/test and scripts/test-arch: the counts of the tests
# passed, failed and skipped over every step, and the summary that ends a run.
# The caller sets `jobs` (ctest's parallel jobs) first.

# Every step adds its counts here; `results` gets one line per test skipped
# ("skip<TAB>name (where): reason") or failed ("fail<TAB>name (where)").
passed=0 failed=0 skipped=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
results=$scratch/results
: >"$results"

# Adds the counts of a results file made by one step: its "count" lines carry
# the passed, failed and skipped numbers, the others go to `results`.
add_results() {
  local p f s
  read -r p f s < <(awk -F'\t' '$1 == "count" { p += $2; f += $3; s += $4 }
                                END { print p + 0, f + 0, s + 0 }' "$1")
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  awk -F'\t' '$1 != "count"' "$1" >>"$results"
}

# A step that failed as a whole (no build, no count from it).
step_failed() {
  failed=$((failed + 1))
  printf 'fail\t%s\n' "$1" >>"$results"
}

# Reads gtest's own output: the reason under "...: Skipped", the
# "[  SKIPPED ]" and "[  FAILED  ]" line of each test, the "[  PASSED  ]"
# count. Prints a results file's lines.
gtest_results() {
  local where=$1
  shift
  awk -v where="$where" '
    reason_next {
      if ($0 != "" && $0 !~ /^\[  SKIPPED \]/ && $0 != "Google Test trace:") reason[test] = $0
      reason_next = 0
    }
    /^\[ RUN      \] / { test = $4 }
    /: Skipped$/ { reason_next = 1 }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      s++
      printf "skip\t%s (%s): %s\n", $4, where, ($4 in reason ? reason[$4] : "no reason given")
    }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { f++; name = $4; sub(/,$/, "", name); printf "fail\t%s (%s)\n", name, where }
    /^\[  PASSED  \] [0-9]+ test/ { p += $4 }
    END { printf "count\t%d\t%d\t%d\n", p, f, s }' "$@"
}

# Runs ctest on a build directory. Its summary gives the total and the failed
# ones, and lists the skipped (which it counts among the passed); its log has
# each test's output, where gtest says why it skipped.
# Arguments after the directory go to ctest (a choice of tests).
run_ctest() {
  local dir=$1 out=$scratch/ctest.out status=0
  shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@" | tee "$out" || status=$?
  awk -v where="$dir" '
    FNR == NR {
      if ($0 ~ /^[0-9]+\/[0-9]+ Test: /) { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test) }
      else if (reason_next) {
        if ($0 != "" && $0 !~ /^\[  SKIPPED \]/ && $0 != "Google Test trace:") reason[test] = $0
        reason_next = 0
      } else if ($0 ~ /: Skipped$/) reason_next = 1
      next
    }
    /^The following tests did not run:/ { list = "skip"; next }
    /^The following tests FAILED:/ { list = "fail"; next }
    /^[ \t]*[0-9]+ - / && list != "" {
      name = $0
      sub(/^[ \t]*[0-9]+ - /, "", name)
      state = name
      sub(/ \([^()]*\)$/, "", name)
      if (list == "skip" && state ~ /\(Skipped\)$/) {
        s++
        printf "skip\t%s (%s): %s\n", name, where, (name in reason ? reason[name] : "no reason given")
      } else if (list == "fail") printf "fail\t%s (%s)\n", name, where
      next
    }
    { list = "" }
    /tests passed, [0-9]+ tests? failed out of [0-9]+/ { n = split($0, w, " "); total = w[n]; f = w[n - 5]; seen = 1 }
    END {
      if (!seen) { printf "fail\tctest on %s: no summary\n", where; f = 1 }
      printf "count\t%d\t%d\t%d\n", total - f - s, f, s
    }' "$dir/Testing/Temporary/LastTest.log" "$out" >"$scratch/ctest.results" 2>/dev/null ||
    printf 'fail\tctest on %s: no log\ncount\t0\t1\t0\n' "$dir" >"$scratch/ctest.results"
  add_results "$scratch/ctest.results"
  return "$status"
}

# The skipped and failed tests, then the line CI reads; the status follows
# from the failures.
summary() {
  echo "== summary"
  if [ "$skipped" -gt 0 ]; then
    echo "skipped:"
    awk -F'\t' '$1 == "skip" { print "  " $2 }' "$results"
  fi
  if [ "$failed" -gt 0 ]; then
    echo "failed:"
    awk -F'\t' '$1 == "fail" { print "  " $2 }' "$results"
  fi
  [ -z "${1:-}" ] || echo "$1"
  echo "tests: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}

