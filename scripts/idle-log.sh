#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# idle-log.sh [SECONDS] [LEVEL] [HEARTBEAT POLICY CHANGE]
# How many log lines an idle agent writes: vyk-server (the sample policy, with
# the heartbeat, policy and change-check periods given, in seconds) and the
# agent at LOG_LEVEL=LEVEL run for SECONDS from scratch directories on
# 127.0.0.1, as in scripts/demo.sh; then the lines written after the agent's
# first acknowledged report are counted, per hour and by message.
# Defaults: 1800 s, level 2 (shipped), periods 30 300 600 (the sample policy).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
secs=${1:-1800} level=${2:-2} hb=${3:-30} pol=${4:-300} chg=${5:-600}
for exe in vykagent vyk-server vykctl vyk-custom; do
  [ -x "$build/bin/$exe" ] || { echo "idle-log: build first (bash scripts/build.sh build)" >&2; exit 1; }
done
scratch=$(mktemp -d /tmp/vykidle.XXXXXX)
inst=$scratch/install root=$scratch/root fake=$scratch/fakebin ns=idle$$_$RANDOM
agent_pid="" server_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  rm -f /dev/shm/vyk."$ns".*
  [ "${VYK_IDLE_KEEP:-0}" = 1 ] && echo "kept: $scratch" || rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$inst" "$root/etc/udev/rules.d" "$root/var/run" "$fake" "$scratch/server"
cp -a "$top/install/." "$inst/"
find "$inst" -name .gitkeep -delete
chmod 600 "$inst/conf/VykShared.conf"
echo "LOG_LEVEL=$level" > "$inst/conf/Tavro.conf"
for tool in udevadm service; do printf '#!/bin/sh\nexit 0\n' > "$fake/$tool"; chmod 755 "$fake/$tool"; done
ln -s /proc "$root/proc"
ln -s /proc/self/mounts "$root/etc/mtab"
[ -r /etc/os-release ] && cp /etc/os-release "$root/etc/os-release"
sed -e "s/^heartbeatInterval.*/heartbeatInterval = $hb/" -e "s/^policyInterval.*/policyInterval = $pol/" \
    -e "s/^assetChangeInterval.*/assetChangeInterval = $chg/" "$top/src/server/policy.sample.ini" > "$scratch/policy.ini"
"$build/bin/vyk-server" --listen 127.0.0.1:0 --port-file "$scratch/server/port" --db "$scratch/server/db" \
  --shared "$inst/conf/VykShared.conf" --config "$top/src/server/server.sample.ini" --policy "$scratch/policy.ini" \
  > /dev/null 2> "$scratch/server/log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$scratch/server/port" ] && break; sleep 0.2; done
export VYK_INSTALL_DIR=$inst VYK_ROOT=$root VYK_IPC_NAMESPACE=$ns PATH=$fake:$PATH
"$build/bin/vyk-custom" set --ip 127.0.0.1 --port "$(cat "$scratch/server/port")" > /dev/null
"$build/bin/vykagent" > /dev/null 2>&1 &
agent_pid=$!
sleep "$secs"
"$build/bin/vykctl" stop --wait "$agent_pid" > /dev/null || true
wait "$agent_pid" || true
agent_pid=""
log=$inst/log/vykagent.log
# Lines after the first acknowledged report (start-up is over by then).
first=$(grep -m1 -n 'send aim item successfully' "$log" | cut -d: -f1 || true)
if [ -z "$first" ]; then echo "idle-log: no report was acknowledged within $secs s" >&2; exit 1; fi
# ... and before the stop (whose own lines are not idle ones).
stop=$(grep -m1 -n 'startVyka: stop event returned' "$log" | cut -d: -f1 || true)
[ -n "$stop" ] || stop=$(($(wc -l < "$log") + 1))
start=$(sed -n "${first}p" "$log" | cut -c1-19)
end=$(sed -n "${stop}p" "$log" | cut -c1-19)
[ -n "$end" ] || end=$(tail -n 1 "$log" | cut -c1-19)
span=$(( $(date -d "$end" +%s) - $(date -d "$start" +%s) ))
lines=$((stop - first - 1))
echo "level $level, periods heartbeat $hb s, policy $pol s, change check $chg s"
echo "start-up: $((first - 1)) lines up to the first acknowledged report"
echo "idle: $lines lines in the $span s from it to the stop"
[ "$span" -gt 0 ] && awk -v n="$lines" -v s="$span" 'BEGIN { printf "per hour: %.1f\n", n * 3600 / s }'
sed -n "$((first + 1)),$((stop - 1))p" "$log" | cut -d' ' -f4- | sed -E 's/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -n 20
