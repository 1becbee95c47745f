#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole suite from a fresh Debian 12 machine: dependencies, a normal
# build, then the address+undefined and thread sanitizer builds, each with
# every test. Every suite runs even when an earlier one failed; one summary
# line per suite at the end, and the exit status is non-zero when any failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" || { echo "install-deps failed" >&2; exit 1; }
jobs=$(nproc)
# install-deps.sh installed PostgreSQL: its tests run here, never skipped.
export VYK_REQUIRE_POSTGRES=1
summary=()
failed=0

# run_suite NAME BUILD_DIR "CTEST ARGS" [cmake args...]
run_suite() {
  local name=$1 dir=$2 select=$3; shift 3
  local start=$SECONDS result
  if ! bash "$top/scripts/build.sh" "$dir" "$@"; then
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
  summary+=("$(printf '%-8s %s (%d s)' "$name" "$result" $((SECONDS - start)))")
}

run_suite normal "$top/build" "" -DVYK_BUILD_BENCH=ON
if [ "${VYK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The crash drill (50 kills of the agent, about two minutes) runs in the
  # normal build only; it checks files and counts, not memory or races, and
  # the hostile-datagram drill still runs under both sanitizers.
  run_suite address "$top/build-asan" "-E CrashDrill" -DVYK_SANITIZE=address -DVYK_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite thread "$top/build-tsan" "-E CrashDrill" -DVYK_SANITIZE=thread -DVYK_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=Debug
else
  summary+=("address  skipped (VYK_SKIP_SANITIZERS=1)" "thread   skipped (VYK_SKIP_SANITIZERS=1)")
fi

echo
echo "== suites"
printf '%s\n' "${summary[@]}"
exit $failed
