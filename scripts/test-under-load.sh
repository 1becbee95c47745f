#!/usr/bin/env bash
# Runs a test suite while every core also runs a busy loop: the suite must
# pass on a machine that is busy with something else.
#
#   scripts/test-under-load.sh [-s normal|address|thread] [-r RUNS] [-b BURNERS] [-R CTEST_REGEX]
#
# -s  the suite (default address): its build directory is built first
# -r  runs in a row (default 2); every run is reported, the status is
#     non-zero when any failed
# -b  busy loops (default: one per core)
# -R  only the tests matching the regular expression
# The build goes in build, build-asan or build-tsan under the top directory,
# as with scripts/test.sh; BUILD_DIR overrides it.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suite=address runs=2 burners=$(nproc) regex=""
while getopts "s:r:b:R:" opt; do
  case $opt in
    s) suite=$OPTARG ;;
    r) runs=$OPTARG ;;
    b) burners=$OPTARG ;;
    R) regex=$OPTARG ;;
    *) sed -n '4,12p' "$0" >&2; exit 2 ;;
  esac
done

# the tests of each suite as scripts/test.sh runs them
select="-E CrashDrill -LE packaging"
case $suite in
  normal) dir=${BUILD_DIR:-$top/build}; cmake_args=(-DVYK_BUILD_BENCH=ON); select="" ;;
  address) dir=${BUILD_DIR:-$top/build-asan}; cmake_args=(-DVYK_SANITIZE=address -DVYK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  thread) dir=${BUILD_DIR:-$top/build-tsan}; cmake_args=(-DVYK_SANITIZE=thread -DVYK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
          export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ;;
  *) echo "unknown suite: $suite" >&2; exit 2 ;;
esac
[ -n "$regex" ] && select="$select -R $regex"

bash "$top/scripts/build.sh" "$dir" "${cmake_args[@]}" || { echo "build failed" >&2; exit 1; }

pids=()
stop_burners() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap stop_burners EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < burners; i++)); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done

jobs=$(nproc)
failed=0
results=()
for ((run = 1; run <= runs; run++)); do
  start=$SECONDS
  log="$dir/under-load-$run.log"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 $select) >"$log" 2>&1
  rc=$?
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  counts=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  line=$(printf '%s run %d/%d: %s, %s, %d s, load %s' "$suite" "$run" "$runs" \
    "$([ $rc -eq 0 ] && echo passed || echo FAILED)" "${counts:-no count}" $((SECONDS - start)) "$load")
  if [ $rc -ne 0 ]; then
    failed=1
    line="$line; failed: $(grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^ *//' | tr '\n' ' ')"
  fi
  results+=("$line")
  echo "$line"
done
stop_burners
echo "== $suite under $burners busy loops on $(nproc) cores"
printf '%s\n' "${results[@]}"
exit $failed
