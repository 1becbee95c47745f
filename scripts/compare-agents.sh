#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times one inventory collection by vyk-inventory against FusionInventory's
# fusioninventory-inventory and against the floor: the external tools our
# collection runs, each through "sh -c" as the gatherers run them. The three
# are run in alternating order, ROUNDS times, on the same machine in the same
# run; the table gives medians, ratios and peak resident memory.
#
#   scripts/compare-agents.sh [-n ROUNDS] [-b BUILD_DIR] [-o TABLE.md]
#
# Needs a build with benchmarks (vyk-inventory, vyk-peakrss), strace (to learn
# the exact tool command lines from one collection), /usr/bin/time (Debian
# package time) and fusioninventory-inventory (package fusioninventory-agent;
# its column is left out when it is missing). Run it as root, like the agent:
# ss -p and dpkg-query see more then, and so does FusionInventory.
#
# Columns: wall = elapsed time; CPU = user + system time of the process and
# everything it ran (bash's children times); peak RSS (time -v) = ru_maxrss,
# which for a program that waits for its children is the largest of it and
# them; own peak = VmHWM of the vyk-inventory process alone, read at its exit
# by vyk-peakrss.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=15
BUILD=$top/build
OUT=""
while getopts "n:b:o:h" opt; do
  case $opt in
    n) ROUNDS=$OPTARG ;;
    b) BUILD=$OPTARG ;;
    o) OUT=$OPTARG ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
INV=$BUILD/bin/vyk-inventory
PEAK=$BUILD/bin/vyk-peakrss
for f in "$INV" "$PEAK"; do
  [ -x "$f" ] || { echo "missing $f: build with -DVYK_BUILD_BENCH=ON" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 2; }
command -v strace >/dev/null || { echo "missing strace (apt-get install strace)" >&2; exit 2; }
FI=$(command -v fusioninventory-inventory || true)
[ -n "$FI" ] || echo "fusioninventory-inventory not installed: its column is left out" >&2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The command lines our collection runs on this machine, as "sh -c" strings
# (hex-escaped by strace, so quotes, tabs and newlines come back exactly).
strace -f -qq -xx -s 65536 -e trace=execve -e signal=none -o "$tmp/trace" "$INV" --quiet >/dev/null
mapfile -t FLOOR_HEX < <(grep -o '\["\\x73\\x68", "\\x2d\\x63", "[^"]*"' "$tmp/trace" |
                         sed 's/.*, "//; s/"$//')
[ ${#FLOOR_HEX[@]} -gt 0 ] || { echo "no external tool seen in a collection" >&2; exit 2; }

# children's user+system time so far, in microseconds: bash's `times`, run in
# this shell (a command substitution would ask a subshell)
child_cpu_us() {
  times >"$tmp/times.out"
  awk 'function sec(t,  m){m=t; sub(/m.*/,"",m); sub(/^[0-9]+m/,"",t); sub(/s$/,"",t); return m*60+t}
       NR==2{printf "%d\n", (sec($1)+sec($2))*1e6}' "$tmp/times.out"
}

# run_timed NAME CMD...: appends "wall_us cpu_us maxrss_kib" to $tmp/NAME
run_timed() {
  local name=$1; shift
  local c0 c1 t0 t1 rss
  child_cpu_us >"$tmp/c0"
  t0=${EPOCHREALTIME/./}
  /usr/bin/time -v -o "$tmp/time.out" "$@" >/dev/null 2>&1 || true
  t1=${EPOCHREALTIME/./}
  child_cpu_us >"$tmp/c1"
  c0=$(<"$tmp/c0"); c1=$(<"$tmp/c1")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.out")
  echo "$((t1 - t0)) $((c1 - c0)) $rss" >>"$tmp/$name"
}

# The floor: the tools one after another, each through sh -c, under one
# timer (a small sh loop stands in for our process around them).
FLOOR_CMDS=(); FLOOR_NAMES=()
for h in "${FLOOR_HEX[@]}"; do printf -v c '%b' "$h"; FLOOR_CMDS+=("$c"); FLOOR_NAMES+=("${c%% *}"); done
run_floor() {
  run_timed floor sh -c 'for c in "$@"; do sh -c "$c"; done' sh "${FLOOR_CMDS[@]}"
}
# each tool alone, to show where the floor's time goes
run_tools() {
  local i
  for i in "${!FLOOR_CMDS[@]}"; do run_timed "tool$i" sh -c "${FLOOR_CMDS[$i]}"; done
}
run_ours() { run_timed ours "$INV" --quiet; }
run_fi() { [ -z "$FI" ] || run_timed fi "$FI"; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ORDERS=("run_floor run_ours run_fi" "run_ours run_fi run_floor" "run_fi run_floor run_ours")
# one unmeasured round to warm the page cache
run_floor; "$INV" --quiet >/dev/null 2>&1; [ -z "$FI" ] || "$FI" >/dev/null 2>&1
for ((r = 0; r < ROUNDS; r++)); do
  for step in ${ORDERS[$((r % 3))]}; do $step; done
  run_tools
done
for ((r = 0; r < 5; r++)); do
  "$PEAK" -o "$tmp/peak.out" "$INV" --quiet >/dev/null 2>&1
  sed -n 's/peak_rss_kib=//p' "$tmp/peak.out" >>"$tmp/ownpeak"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() {  # median of column $2 of file $1
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR]=$1} END{if(NR%2)print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
ms() { awk -v v="$1" 'BEGIN{printf "%.1f", v/1000}'; }
mib() { awk -v v="$1" 'BEGIN{printf "%.1f", v/1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }

fw=$(median "$tmp/floor" 1); fc=$(median "$tmp/floor" 2); fm=$(median "$tmp/floor" 3)
ow=$(median "$tmp/ours" 1); oc=$(median "$tmp/ours" 2); om=$(median "$tmp/ours" 3)
own=$(median "$tmp/ownpeak" 1)

{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs, $(uname -r); $ROUNDS alternating rounds;"
  echo "load average $load_before before, $load_after after."
  echo
  echo "| program | wall, median | CPU (user+sys), median | wall vs floor | peak RSS (time -v) |"
  echo "|---|---:|---:|---:|---:|"
  echo "| floor: ${FLOOR_NAMES[*]} (through sh -c, one after another) | $(ms "$fw") ms | $(ms "$fc") ms | 1.00× | $(mib "$fm") MiB |"
  echo "| vyk-inventory | $(ms "$ow") ms | $(ms "$oc") ms | $(ratio "$ow" "$fw")× | $(mib "$om") MiB (own process: $(mib "$own") MiB) |"
  if [ -n "$FI" ]; then
    iw=$(median "$tmp/fi" 1); ic=$(median "$tmp/fi" 2); im=$(median "$tmp/fi" 3)
    echo "| fusioninventory-inventory $(dpkg-query -W -f '${Version}' fusioninventory-agent 2>/dev/null) | $(ms "$iw") ms | $(ms "$ic") ms | $(ratio "$iw" "$fw")× | $(mib "$im") MiB |"
  fi
  echo
  [ -z "$FI" ] || echo "FusionInventory / vyk-inventory: $(ratio "$iw" "$ow")× the wall time, $(ratio "$ic" "$oc")× the CPU time."
  echo -n "Each tool alone through sh -c (wall, CPU medians):"
  for i in "${!FLOOR_NAMES[@]}"; do
    echo -n " ${FLOOR_NAMES[$i]} $(ms "$(median "$tmp/tool$i" 1)") / $(ms "$(median "$tmp/tool$i" 2)") ms;"
  done
  echo
} | tee ${OUT:+"$OUT"}
