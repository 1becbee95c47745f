#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole suite from a fresh Debian 12 machine: dependencies, a normal
# build, then the address+undefined and thread sanitizer builds, each with
# every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
jobs=$(nproc)
# run_suite BUILD_DIR "CTEST ARGS" [cmake args...]
run_suite() {
  local dir=$1 select=$2; shift 2
  bash "$top/scripts/build.sh" "$dir" "$@"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 $select)
}
run_suite "$top/build" "" -DVYK_BUILD_BENCH=ON
if [ "${VYK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The crash drill (50 kills of the agent, about two minutes) runs in the
  # normal build only; it checks files and counts, not memory or races, and
  # the hostile-datagram drill still runs under both sanitizers.
  run_suite "$top/build-asan" "-E CrashDrill" -DVYK_SANITIZE=address -DVYK_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite "$top/build-tsan" "-E CrashDrill" -DVYK_SANITIZE=thread -DVYK_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=Debug
fi
