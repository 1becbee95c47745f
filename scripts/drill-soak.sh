#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Soak: the agent and vyk-server on 127.0.0.1 for a long run with short
# periods (heartbeat 5 s, change check 10 s, policy 60 s) and a scan every
# minute. The agent's resident memory, open descriptors and threads are
# sampled every 10 s; the script prints each series' slope (least squares)
# and range, and the agent's CPU use at idle: the CPU it used in the seconds
# that hold no collection, push or scan answer (told apart by the report
# thread's log lines and CPU ticks), against one core.
#
#   scripts/drill-soak.sh [MINUTES, default 30] [BUILD_DIR, default build]
#
# The agent runs from a scratch installation tree and root (the machine's
# /proc and release files, read only; udevadm and service are stand-ins),
# with a private IPC namespace. VYK_SOAK_KEEP=1 keeps the scratch directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
build=${2:-$top/build}
for exe in vykagent vyk-server vyk-custom; do
  [ -x "$build/bin/$exe" ] || { echo "missing $build/bin/$exe" >&2; exit 2; }
done

scratch=$(mktemp -d /tmp/vyk-soak.XXXXXX)
inst=$scratch/install root=$scratch/root fake=$scratch/fakebin ns=soak$$
agent=""; server=""
cleanup() {
  [ -z "$agent" ] || kill -KILL "$agent" 2>/dev/null || true
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -f /dev/shm/vyk."$ns".*
  [ "${VYK_SOAK_KEEP:-0}" = 1 ] && echo "scratch kept: $scratch" || rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$inst" "$root/etc/Vyk" "$root/var/run" "$fake"
cp -a "$top/install/." "$inst/"
find "$inst" -name .gitkeep -delete
chmod 600 "$inst/conf/VykShared.conf"
ln -s /proc "$root/proc"
ln -s /proc/self/mounts "$root/etc/mtab"
for f in /etc/os-release /etc/debian_version; do [ -r "$f" ] && cp "$f" "$root$f"; done
for tool in udevadm service; do printf '#!/bin/sh\nexit 0\n' >"$fake/$tool"; chmod 755 "$fake/$tool"; done
cat >"$scratch/policy.ini" <<'EOF'
[common]
policyInterval = 60
heartbeatInterval = 5
reHeartbeatCount = 3
reheartbeatInterval = 2
[asset]
assetChangeInterval = 10
reportAssetInfoInterval = 7
EOF

db=$scratch/server.db
vs() { "$build/bin/vyk-server" "$@" --db "$db"; }
"$build/bin/vyk-server" --listen 127.0.0.1:0 --port-file "$scratch/port" --db "$db" \
  --shared "$inst/conf/VykShared.conf" --policy "$scratch/policy.ini" >/dev/null 2>"$scratch/server.log" &
server=$!
for _ in $(seq 100); do [ -s "$scratch/port" ] && break; sleep 0.1; done
export VYK_INSTALL_DIR=$inst VYK_ROOT=$root VYK_IPC_NAMESPACE=$ns
"$build/bin/vyk-custom" set --ip 127.0.0.1 --port "$(cat "$scratch/port")" >/dev/null
PATH=$fake:$PATH "$build/bin/vykagent" >/dev/null 2>"$scratch/agent.err" &
agent=$!

asset=""
for _ in $(seq 120); do
  asset=$(vs clients --json 2>/dev/null | sed -n 's/.*"asset_no":"\([^"]*\)".*"registration":"registered".*/\1/p')
  [ -n "$asset" ] && vs reports "$asset" 2>/dev/null | grep -q whole && break
  sleep 0.5
done
[ -n "$asset" ] || { echo "the agent did not register" >&2; exit 1; }
echo "agent $agent registered as $asset; soak of $minutes minutes from $(date -u '+%H:%M:%S UTC')," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The report thread (the one started after registration): the thread id of
# the report cycle's latest log line.
log=$inst/log/vykagent.log
sleep 2
rtid=$(grep 'startReportLoop' "$log" 2>/dev/null | tail -n 1 | awk '{print $3}' || true)
[ -n "$rtid" ] || { echo "no report thread found in $log" >&2; exit 1; }

tck=$(getconf CLK_TCK)
proc_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
thread_ticks() { awk '{print $14 + $15}' "/proc/$agent/task/$rtid/stat" 2>/dev/null || echo 0; }

samples=$scratch/samples    # t rss_kib fds threads
seconds=$scratch/seconds    # t hh:mm:ss process_ticks report_thread_ticks
: >"$samples"; : >"$seconds"
start=$(date +%s)
end=$((start + minutes * 60))
next_scan=$((start + 60))
scan_jobs=()
while :; do
  now=$(date +%s)
  [ "$now" -lt "$end" ] || break
  kill -0 "$agent" 2>/dev/null || { echo "the agent ended during the soak" >&2; exit 1; }
  echo "$((now - start)) $(date -d "@$now" +%H:%M:%S) $(proc_ticks) $(thread_ticks)" >>"$seconds"
  if [ $(((now - start) % 10)) -eq 0 ]; then
    rss=$(awk '/^VmRSS:/{print $2}' "/proc/$agent/status")
    thr=$(awk '/^Threads:/{print $2}' "/proc/$agent/status")
    fds=$(ls "/proc/$agent/fd" | wc -l)
    echo "$((now - start)) $rss $fds $thr" >>"$samples"
  fi
  if [ "$now" -ge "$next_scan" ]; then
    vs scan "$asset" --wait 3000 >/dev/null 2>&1 &
    scan_jobs+=($!)
    next_scan=$((next_scan + 60))
  fi
  sleep $(awk -v t="$EPOCHREALTIME" 'BEGIN{f=t-int(t); printf "%.3f", 1-f}')
done
for j in "${scan_jobs[@]}"; do wait "$j" 2>/dev/null || true; done

reports=$(vs reports "$asset" --json | { grep -o '"kind":"[a-z]*"' || true; } | sed 's/"kind"://; s/"//g' |
          sort | uniq -c | awk '{printf "%s %s, ", $1, $2}')
scans=$(vs events "$asset" --json --limit 100000 | { grep -o '"kind":"scan answered"' || true; } | wc -l)

echo "soak: $(wc -l <"$samples") samples over $(( $(date +%s) - start )) s; reports stored: ${reports%, }; scans answered $scans"
# Slope per hour by least squares over the whole run and over its second
# half (after the allocator's warm-up), with the first and last value and the
# range.
for col in "2 resident memory (KiB)" "3 open descriptors" "4 threads"; do
  awk -v name="${col#* }" -v c="${col%% *}" '
  function slope(from, to,   i, n, sx, sy, mx, my, sxy, sxx) {
    for (i = from; i <= to; i++) { n++; sx += x[i]; sy += y[i] }
    mx = sx / n; my = sy / n
    for (i = from; i <= to; i++) { sxy += (x[i] - mx) * (y[i] - my); sxx += (x[i] - mx) ^ 2 }
    return sxx > 0 ? sxy / sxx * 3600 : 0
  }
  { x[NR] = $1; y[NR] = $c }
  END {
    lo = y[1]; hi = y[1]; for (i = 1; i <= NR; i++) { if (y[i] < lo) lo = y[i]; if (y[i] > hi) hi = y[i] }
    printf "soak: %s first %s, last %s, min %s, max %s, slope %.2f per hour (second half %.2f)\n",
      name, y[1], y[NR], lo, hi, slope(1, NR), slope(int(NR / 2) + 1, NR)
  }' "$samples"
done
# CPU: a second is busy when the report thread collected, pushed or answered
# a scan in it (their log lines) or in the two seconds before; the others are
# idle (the agent's own once-a-second checks count as idle).
{ grep -h -E 'gatherAndProcess|reportAssetInfo|sendAssetInfo|dealNoChange' "$inst"/log/vykagent.log* 2>/dev/null || true; } |
  awk '{print substr($2, 1, 8)}' | sort -u >"$scratch/busy"
awk -v tck="$tck" '
  FNR == NR { busyAt[$1] = 1; next }
  FNR > 1 {
    dt = $1 - t; dticks = $3 - ticks
    now = busyAt[$2]
    busy = now || b1 || b2
    if (busy) { bt += dticks; bs += dt } else { it += dticks; is += dt }
    b2 = b1; b1 = now
  }
  { t = $1; ticks = $3 }
  END {
    printf "soak: CPU at idle %.4f %% of one core over %d idle seconds; over the whole run %.3f %% (%d seconds with collections, pushes or scans)\n",
      (is > 0 ? 100 * it / tck / is : 0), is, 100 * (it + bt) / tck / (is + bs), bs
  }' "$scratch/busy" "$seconds"
