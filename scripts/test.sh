#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole suite from a fresh Debian 12 machine: dependencies, a normal
# build, then the address+undefined and thread sanitizer builds, each with
# its tests. Every suite runs even when an earlier one failed; one summary
# line per suite at the end, and the exit status is non-zero when any failed.
# Each build's output is in its directory's build.log.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" || { echo "install-deps failed" >&2; exit 1; }
jobs=$(nproc)
# install-deps.sh installed PostgreSQL: its tests run here, never skipped.
export VYK_REQUIRE_POSTGRES=1
summary=()
failed=0

# build NAME BUILD_DIR [cmake args...]: configure and build, output in
# BUILD_DIR/build.log (shown when it fails).
build() {
  local name=$1 dir=$2; shift 2
  mkdir -p "$dir"
  if bash "$top/scripts/build.sh" "$dir" "$@" >"$dir/build.log" 2>&1; then return 0; fi
  tail -n 60 "$dir/build.log"
  echo "$name build failed (whole log: $dir/build.log)" >&2
  return 1
}

# run_suite NAME BUILD_DIR BUILD_STATUS "CTEST ARGS"
run_suite() {
  local name=$1 dir=$2 built=$3 select=$4
  local start=$SECONDS result
  if [ "$built" != 0 ]; then
    result="FAILED (build)"
  else
    local log="$dir/test-suite.log"
    # shellcheck disable=SC2086
    if (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 $select) 2>&1 | tee "$log"; then
      result="passed"
    else
      result="FAILED"
    fi
    local counts
    counts=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    [ -n "$counts" ] && result="$result: $counts"
  fi
  [[ $result == passed* ]] || failed=1
  summary+=("$(printf '%-8s %s (tests %d s)' "$name" "$result" $((SECONDS - start)))")
}

begin=$SECONDS
build normal "$top/build" -DVYK_BUILD_BENCH=ON
normal_built=$?
sanitizers=0
[ "${VYK_SKIP_SANITIZERS:-0}" != 1 ] && sanitizers=1
if [ $sanitizers = 1 ]; then
  # The sanitizer trees build behind the normal suite, at a lower priority
  # than its tests: the suite waits on agents' and servers' own periods and
  # leaves cores idle, which the builds fill.
  rm -f "$top/build-asan/build.status" "$top/build-tsan/build.status"
  (
    renice -n 10 -p $BASHPID >/dev/null
    build address "$top/build-asan" -DVYK_SANITIZE=address -DVYK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    echo $? >"$top/build-asan/build.status"
    build thread "$top/build-tsan" -DVYK_SANITIZE=thread -DVYK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    echo $? >"$top/build-tsan/build.status"
  ) &
fi
# built DIR: waits for the background build of DIR, prints its status
built() {
  until [ -e "$1/build.status" ]; do sleep 2; done
  cat "$1/build.status"
}
run_suite normal "$top/build" $normal_built ""
if [ $sanitizers = 1 ]; then
  # Left out of the sanitizer suites: the crash drill (50 kills of the agent,
  # about two minutes; it checks files and counts, not memory or races; the
  # hostile-datagram drill still runs under both sanitizers) and the
  # packaging test (lintian, package contents, maintainer scripts: shell and
  # dpkg, whose programs are the stripped copies of what the other tests run).
  run_suite address "$top/build-asan" "$(built "$top/build-asan")" "-E CrashDrill -LE packaging"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite thread "$top/build-tsan" "$(built "$top/build-tsan")" "-E CrashDrill -LE packaging"
else
  summary+=("address  skipped (VYK_SKIP_SANITIZERS=1)" "thread   skipped (VYK_SKIP_SANITIZERS=1)")
fi

echo
echo "== suites ($((SECONDS - begin)) s in all)"
printf '%s\n' "${summary[@]}"
wait
exit $failed
