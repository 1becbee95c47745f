#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every figure of the README's "vyk-server at fleet scale" table in one run
# (SQLite), on a scratch directory, with the exact command of each.
#
#   bash bench/figures.sh [--build DIR] [--core N] [--only NAME[,NAME...]] [--keep] [--scratch DIR]
#
# NAME: rate, ack50, ack90, decode, hb10k, hb100k, retention, fleet (default:
# all, about 20 minutes on a busy 8-core machine). --core: the core the server
# (and srvingest_bench) is pinned to for the one-core figures. The load
# average is printed with each figure: on a shared machine the rates move
# with it, CPU per operation much less.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
core=7
only=all
keep=0
scratch=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --core) core=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --scratch) scratch=$2; shift 2 ;;
    -h|--help) sed -n 3,13p "$0"; exit 0 ;;
    *) echo "figures.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
bin=$build/bin
for p in vyk-server vyk-loadgen vyk-retention srvingest_bench; do
  [ -x "$bin/$p" ] || { echo "figures.sh: $bin/$p missing (build the project first)" >&2; exit 1; }
done
[ -n "$scratch" ] || scratch=$(mktemp -d /tmp/vyk-figures.XXXXXX)
mkdir -p "$scratch"
shared=$repo/install/conf/VykShared.conf
srvconf=$repo/bench/loadgen-server.ini
rows=$scratch/figures.tsv
: >"$rows"
server_pid=

cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "$keep" = 0 ]; then rm -rf "$scratch"; else echo "scratch kept: $scratch" >&2; fi
}
trap cleanup EXIT

wanted() { [ "$only" = all ] || [[ ",$only," == *",$1,"* ]]; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# figure VALUE COMMAND: one row of the table.
figure() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$(load)" "$3" >>"$rows"; printf '%-40s %s   (load %s)\n' "$1" "$2" "$(load)" >&2; }
# A JSON value of the loadgen's or vyk-retention's output.
val() { jq -r ".$2" "$1"; }

# start_server DB [taskset core]: sets server_pid and port.
start_server() {
  local db=$1 pin=${2:-}
  rm -f "$scratch/port"
  local cmd=("$bin/vyk-server" serve --listen 127.0.0.1:0 --port-file "$scratch/port" --db "$db" --shared "$shared"
             --config "$srvconf" -q)
  if [ -n "$pin" ]; then cmd=(taskset -c "$pin" "${cmd[@]}"); fi
  "${cmd[@]}" >"$scratch/server.out" 2>"$scratch/server.err" &
  server_pid=$!
  for _ in $(seq 600); do [ -s "$scratch/port" ] && break; sleep 0.1; done
  [ -s "$scratch/port" ] || { echo "figures.sh: the server did not start:" >&2; cat "$scratch/server.err" >&2; exit 1; }
  port=$(cat "$scratch/port")
}
stop_server() {
  kill "$server_pid"; wait "$server_pid" || true
  server_pid=
}
# loadgen OUT ARGS...: one run against the running server, JSON into OUT.
loadgen() {
  local out=$1; shift
  "$bin/vyk-loadgen" --server "127.0.0.1:$port" --shared "$shared" --server-pid "$server_pid" --json "$@" >"$out"
}
# fresh NAME: a new database path.
fresh() { rm -f "$scratch/$1".db*; echo "$scratch/$1.db"; }

server_cmd="vyk-server serve --listen 127.0.0.1:0 --port-file P --db D --shared install/conf/VykShared.conf --config bench/loadgen-server.ini -q"
lg="vyk-loadgen --server 127.0.0.1:PORT --shared install/conf/VykShared.conf --server-pid PID --json"
echo "figures.sh: scratch $scratch, server pinned to core $core; server: $server_cmd" >&2

rate=0
if wanted rate || wanted ack50 || wanted ack90; then
  args=(--agents 200 --warmup --rate max --window 64 --duration 30)
  start_server "$(fresh rate)" "$core"
  loadgen "$scratch/rate.json" "${args[@]}"
  stop_server
  rate=$(val "$scratch/rate.json" whole_per_second)
  figure "whole reports stored/s, one core" \
    "$(printf '%.0f/s, %.2f ms CPU per report' "$rate" "$(val "$scratch/rate.json" server_cpu_ms_per_report)")" \
    "taskset -c $core $server_cmd & $lg ${args[*]}"
fi
for pct in 50 90; do
  wanted "ack$pct" || continue
  r=$(awk -v r="$rate" -v p="$pct" 'BEGIN { v = r * p / 100; printf "%d", v < 1 ? 1 : v }')
  args=(--agents 400 --warmup --window 64 --rate "$r" --duration 30)
  start_server "$(fresh "ack$pct")" "$core"
  loadgen "$scratch/ack$pct.json" "${args[@]}"
  stop_server
  j=$scratch/ack$pct.json
  figure "ack latency at $pct % ($r/s)" \
    "$(printf '%.1f/s acked, p50 %s ms, p99 %s ms, %.2f ms CPU per report, failed %s' "$(val "$j" whole_per_second)" \
      "$(val "$j" ack_p50_ms)" "$(val "$j" ack_p99_ms)" "$(val "$j" server_cpu_ms_per_report)" "$(val "$j" failed)")" \
    "taskset -c $core $server_cmd & $lg ${args[*]}"
done

if wanted decode; then
  cmd=(taskset -c "$core" "$bin/srvingest_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
       --benchmark_format=json)
  "${cmd[@]}" >"$scratch/decode.json" 2>/dev/null
  ms() {
    jq -r --arg n "$1" '.benchmarks[] | select(.name == $n)
      | .cpu_time / ({"ns": 1e6, "us": 1e3, "ms": 1, "s": 1e-3}[.time_unit])' "$scratch/decode.json"
  }
  figure "decode + rows per whole report (CPU)" \
    "$(printf '%.2f + %.2f ms' "$(ms BM_DecodeWholeReport_median)" "$(ms BM_RowsOfWholeReport_median)")" \
    "taskset -c $core build/bin/srvingest_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true"
fi

# Figures of the ingest worker pool go here (a block like the ones above).

for n in 10000 100000; do
  name=hb$((n / 1000))k
  wanted "$name" || continue
  dur=$([ "$n" = 10000 ] && echo 40 || echo 60)
  args=(--agents "$n" --heartbeat 30 --duration "$dur")
  start_server "$(fresh "$name")"
  loadgen "$scratch/$name.json" "${args[@]}"
  stop_server
  j=$scratch/$name.json
  figure "$n clients heart-beating (30 s)" \
    "$(printf '%.0f MB resident, %.1f %% of one core, %.3f ms per heartbeat, %s acked' \
      "$(val "$j" server_rss_kib | awk '{ print $1 / 1024 }')" "$(val "$j" server_cpu_percent)" \
      "$(val "$j" server_cpu_ms_per_heartbeat)" "$(val "$j" heartbeats_acked)")" \
    "$server_cmd & $lg ${args[*]}"
done

if wanted retention; then
  db=$(fresh retention)
  "$bin/vyk-retention" --clients 200 --days 30 --db "$db" --json >"$scratch/retention.json"
  figure "database per client after 30 days" \
    "$(val "$scratch/retention.json" bytes_per_client | awk '{ printf "%.2f MiB", $1 / 1048576 }')" \
    "build/bin/vyk-retention --clients 200 --days 30 --db /tmp/r.db --json"
fi

if wanted fleet; then
  db=$(fresh fleet)
  args=(--agents 10000 --warmup --window 128 --rate 40 --change-rate 20 --duration 30)
  start_server "$db"
  loadgen "$scratch/fill.json" "${args[@]}"
  stop_server
  pkgs=$(sqlite3 "$db" "SELECT count(*) FROM packages")
  figure "fleet filled: 10,000 clients" "$pkgs package rows" "$server_cmd & $lg ${args[*]}"
  # A name held by a share of the fleet, and its family (the name without
  # its last dash-separated word: a few dozen names).
  name=$(sqlite3 "$db" "SELECT name FROM packages GROUP BY name ORDER BY count(*) DESC, name LIMIT 1 OFFSET 100")
  part=${name%-*}
  TIMEFORMAT=%R
  while IFS='|' read -r label cmd; do
    read -ra words <<<"$cmd"
    "$bin/vyk-server" "${words[@]}" --db "$db" --json >/dev/null  # the cache warmed
    t=$({ time "$bin/vyk-server" "${words[@]}" --db "$db" --json >"$scratch/answer.json"; } 2>&1)
    figure "fleet question: $label" "$t s, $(wc -c <"$scratch/answer.json") bytes" "time vyk-server $cmd --db D --json"
  done <<EOF
software NAME|software $name
software PART --like|software $part --like
stale --days 7|stale --days 7
changes --since 2026-01-01|changes --since 2026-01-01
changes CLIENT|changes VYK-000123
export|export
EOF
fi

echo
echo "| figure (SQLite) | value | load average | command |"
echo "|---|---|---|---|"
while IFS=$'\t' read -r f v l c; do printf '| %s | %s | %s | `%s` |\n' "$f" "$v" "$l" "$c"; done <"$rows"
