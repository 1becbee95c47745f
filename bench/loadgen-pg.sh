#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vyk-loadgen against vyk-server on PostgreSQL: a scratch cluster of its own
# (as "nobody" when run as root, unix socket only), N servers on that one
# database, one load generator per server (each with its share of the agents
# and of the rate), then the figures: whole reports a second, p99
# acknowledgement, and CPU per report of the servers and of the database.
#   bench/loadgen-pg.sh SERVERS AGENTS RATE DURATION [extra vyk-loadgen options]
# With SERVERS=sqlite it runs one server on a SQLite file instead, for
# comparison.
#   bench/loadgen-pg.sh table [AGENTS [DURATION]] [extra vyk-loadgen options]
# runs SQLite, PostgreSQL with one and with two servers, each at `max` and at
# 12 whole reports a second, and prints the README's rows.
# It builds vyk-server and vyk-loadgen first (in BUILD, default build; NOBUILD=1
# skips that). PGBIN (default /usr/lib/postgresql/15/bin) can be set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
bin=$build/bin
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
if [ -z "${NOBUILD:-}" ]; then
  cmake -S "$top" -B "$build" -DVYK_BUILD_BENCH=ON > /dev/null
  cmake --build "$build" -j"$(nproc)" --target vyk-server vyk-loadgen > /dev/null
fi

if [ "${1:-}" = table ]; then
  agents=${2:-500} duration=${3:-20}
  shift $(($# < 3 ? $# : 3))
  sums=$(mktemp -d /tmp/vykbench-table.XXXXXX)
  for s in sqlite 1 2; do
    for r in max 12; do
      NOBUILD=1 SUMMARY="$sums/$s-$r.json" bash "$0" "$s" "$agents" "$r" "$duration" "$@" >&2
    done
  done
  python3 - "$sums" <<'EOF'
import json, sys
d = sys.argv[1]
print("| store | whole reports/s (max) | p99 ack at 12/s | CPU per report: server + database | load average |")
print("|---|---|---|---|---|")
for s, name in (("sqlite", "SQLite"), ("1", "PostgreSQL, 1 server"), ("2", "PostgreSQL, 2 servers")):
    top = json.load(open(f"{d}/{s}-max.json"))
    low = json.load(open(f"{d}/{s}-12.json"))
    cpu = (f"{top['server_ms']:.1f} ms (in the server)" if s == "sqlite"
           else f"{top['server_ms']:.1f} + {top['database_ms']:.1f} ms")
    print(f"| {name} | {top['rate']:.0f} | {low['p99_ms']:.0f} ms | {cpu} | {top['load']} / {low['load']} |")
EOF
  rm -rf "$sums"
  exit 0
fi

servers=${1:-1} agents=${2:-1000} rate=${3:-200} duration=${4:-30}
shift $(($# < 4 ? $# : 4))
dir=$(mktemp -d /tmp/vykbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$dir"
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2> /dev/null || echo 0; }
db_ticks() {  # the postmaster with its live and finished children
  local sum=0 p
  for p in $pm $(pgrep -P "$pm" || true); do sum=$((sum + $(ticks "$p"))); done
  echo $sum
}

if [ "$servers" = sqlite ]; then
  url=$dir/server.db
  n=1
else
  n=$servers
  "${as[@]}" "$pgbin/initdb" -D "$dir/data" -U vyk --auth=trust -E UTF8 --locale=C > /dev/null
  "${as[@]}" "$pgbin/postgres" -D "$dir/data" -k "$dir" -c listen_addresses= -c max_connections=50 \
    -c shared_buffers=256MB ${PGOPTS:-} > "$dir/pg.log" 2>&1 &
  pm=$!
  pids+=("$pm")
  for _ in $(seq 100); do "$pgbin/pg_isready" -q -h "$dir" && break; sleep 0.1; done
  psql_ok=$("$pgbin/psql" -h "$dir" -U vyk -d postgres -Atc "CREATE DATABASE vyk" 2>&1) || { echo "$psql_ok"; exit 1; }
  [ -z "${PGSTATS:-}" ] || "$pgbin/psql" -h "$dir" -U vyk -d vyk -Atc "CREATE EXTENSION pg_stat_statements" > /dev/null
  url="postgresql://vyk@/vyk?host=$dir"
fi

ports=()
spids=()
for i in $(seq "$n"); do
  "$bin/vyk-server" serve --listen 127.0.0.1:0 --port-file "$dir/port$i" --db "$url" \
    --shared "$top/install/conf/VykShared.conf" --config "$top/bench/loadgen-server.ini" -q > /dev/null &
  spids+=($!)
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/port$i" ] && break; sleep 0.1; done
  ports+=("$(cat "$dir/port$i")")
done

[ "$servers" = sqlite ] || db0=$(db_ticks)
lg=()
for i in $(seq "$n"); do
  "$bin/vyk-loadgen" --server "127.0.0.1:${ports[$((i - 1))]}" --shared "$top/install/conf/VykShared.conf" \
    --agents $((agents / n)) --rate "$(awk -v r="$rate" -v n="$n" 'BEGIN{print (r == "max") ? "max" : r / n}')" \
    --duration "$duration" --server-pid "${spids[$((i - 1))]}" --json "$@" > "$dir/out$i.json" &
  lg+=($!)
done
wait "${lg[@]}"
[ "$servers" = sqlite ] || db1=$(db_ticks)
hz=$(getconf CLK_TCK)
if [ -n "${PGSTATS:-}" ] && [ "$servers" != sqlite ]; then
  "$pgbin/psql" -h "$dir" -U vyk -d vyk -Atc "SELECT round(total_exec_time::numeric,0), calls, left(query, 90) FROM pg_stat_statements ORDER BY total_exec_time DESC LIMIT 12" || true
fi
for i in $(seq "$n"); do echo "server $i: $(cat "$dir/out$i.json")"; done
python3 - "$dir" "$n" "${db0:-0}" "${db1:-0}" "$hz" "$(cut -d' ' -f1-3 /proc/loadavg)" "${SUMMARY:-}" <<'EOF'
import json, sys
d, n, db0, db1, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
load, summary = sys.argv[6], sys.argv[7]
outs = [json.load(open(f"{d}/out{i}.json")) for i in range(1, n + 1)]
acked = sum(o["whole_acked"] + o["change_acked"] for o in outs)
rate = sum(o["whole_per_second"] for o in outs)
p99 = max(o["ack_p99_ms"] for o in outs)
cpu = sum(o.get("server_cpu_seconds", 0) for o in outs)
print(f"servers {n}: whole reports/s {rate:.0f}, p99 ack {p99} ms (worst server), "
      f"server CPU {1000 * cpu / max(acked, 1):.2f} ms/report, "
      f"database CPU {1000 * (db1 - db0) / hz / max(acked, 1):.2f} ms/report "
      "(the database's over the whole run, the agents' online exchanges included); "
      f"load average {load}")
if summary:
    json.dump({"rate": rate, "p99_ms": p99, "server_ms": 1000 * cpu / max(acked, 1),
               "database_ms": 1000 * (db1 - db0) / hz / max(acked, 1), "load": load}, open(summary, "w"))
EOF
