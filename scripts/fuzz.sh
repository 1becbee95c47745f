#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang-14, address+undefined) in build-fuzz/ and
# runs each for a given time, a few at a time and niced.
#
#   scripts/fuzz.sh [seconds per target, default 60] [targets at once, default 2] [target ...]
#
# Each target first replays its regression inputs (fuzz/regress/<target>/),
# then fuzzes from its seeds (fuzz/corpus/<target>/) into a working corpus
# build-fuzz/corpus/<target>/. Findings go to build-fuzz/artifacts/<target>/;
# logs to build-fuzz/logs/<target>.log. The exit status is 1 when anything
# was found. Keep a fixed finding's input in fuzz/regress/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
PAR=${2:-2}
shift $(( $# > 2 ? 2 : $# )) || true
ALL=(fuzz_pktpreproc fuzz_xml_exception fuzz_xml_online fuzz_xml_query fuzz_xml_reg
     fuzz_xml_policy fuzz_xml_heart fuzz_xml_scan fuzz_queue fuzz_snapshot fuzz_settings fuzz_custom fuzz_webparams
     fuzz_reportread)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")

if ! command -v clang++-14 >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO flock /tmp/apt.lock apt-get install -y --no-install-recommends clang-14
fi

B=build-fuzz
mkdir -p "$B"
cmake -S . -B "$B" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVYK_BUILD_FUZZ=ON \
      -DVYK_BUILD_TESTS=OFF -DVYK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$B/cmake.log" 2>&1 ||
  { cat "$B/cmake.log"; exit 2; }
nice cmake --build "$B" -j3 --target "${TARGETS[@]}" >"$B/build.log" 2>&1 || { tail -50 "$B/build.log"; exit 2; }
mkdir -p "$B/logs"

run_one() {
  local t=$1
  local bin="$B/bin/$t" log="$B/logs/$t.log"
  mkdir -p "$B/corpus/$t" "$B/artifacts/$t"
  : >"$log"
  if compgen -G "fuzz/regress/$t/*" >/dev/null; then
    "$bin" fuzz/regress/$t/* >>"$log" 2>&1 || { echo "$t: a regression input fails" >>"$log"; return 1; }
  fi
  local rc=0
  nice -n 10 "$bin" -max_total_time="$SECS" -print_final_stats=1 -artifact_prefix="$B/artifacts/$t/" \
    "$B/corpus/$t" "fuzz/corpus/$t" >>"$log" 2>&1 || rc=$?
  # CPU time the fuzzer used: line 2 of `times` (this job's children: user,
  # system), written from this shell (in a pipe it would be a subshell's)
  times >"$B/logs/$t.cpu"
  return $rc
}

status=0
running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$PAR" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

printf '%-20s %10s %8s %8s %6s %8s %s\n' target runs exec/s cov corpus cpu-min findings
for t in "${TARGETS[@]}"; do
  log="$B/logs/$t.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
  corpus=$(find "$B/corpus/$t" -type f | wc -l)
  found=$(find "$B/artifacts/$t" -type f | wc -l)
  [ "$found" -eq 0 ] || status=1
  cpu=$(awk 'NR==2{t=0; for(i=1;i<=2;i++){v=$i; m=v; sub(/m.*/,"",m); sub(/^[0-9]+m/,"",v); sub(/s$/,"",v); t+=m*60+v}
              printf "%.1f", t/60}' "$B/logs/$t.cpu" 2>/dev/null || echo '?')
  printf '%-20s %10s %8s %8s %6s %8s %s\n' "$t" "$runs" "$rate" "$cov" "$corpus" "$cpu" "$found"
done
exit $status
