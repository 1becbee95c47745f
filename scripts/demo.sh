#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: install dependencies, build, start the reference management
# server (vyk-server) with its SQLite database on 127.0.0.1, run the agent
# from a scratch installation tree and a scratch system root pointed at it,
# wait until the agent is online and its first whole report is stored, show
# the server's client table and the stored inventory, ask for a scan and show
# it arriving, then stop both and show what the agent did (exit status, log
# lines, settings files it created).
#
# Nothing outside the scratch directory is written: system paths go under the
# scratch root (VYK_ROOT; its /proc and release files are the machine's, read
# only), the IPC objects under a private VYK_IPC_NAMESPACE, and the
# device-control commands (udevadm, service) are recorded by stand-ins put
# first on PATH instead of being run. At the end come the agent's log lines
# at the shipped level (LOG_LEVEL=2 of install/conf/Tavro.conf).
#
# VYK_DEMO_WAIT sets how long to wait for each step of the agent (default 60 s);
# VYK_DEMO_KEEP=1 keeps the scratch directory. VYK_DEMO_USB=1 runs the agent
# under umockdev-run with a USB stick plugged in and a policy that blocks USB
# storage, and shows the blocked stick as the server stored it
# (vyk-server usb --blocked); the agent then sees only the test bed's devices.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
wait_limit=${VYK_DEMO_WAIT:-60}

step() { printf '\n== %s\n' "$*"; }
# One line of the story: what the next step shows.
story() { printf '   %s\n' "$*"; }
# Every file below $1 with its path and contents (binary ones as od -c).
show_files() {
  local base=$1 f found=0
  while IFS= read -r -d '' f; do
    found=1
    echo "-- ${f#"$base"}"
    if LC_ALL=C grep -qP '[^\t\n\r\x20-\x7e]' "$f" 2>/dev/null; then
      od -A d -c "$f" | sed -n 1,20p
    else
      cat "$f"
    fi
  done < <(find "$base" -type f -print0 | sort -z)
  [ "$found" = 1 ] || echo "(none)"
}
# Waits up to wait_limit seconds for "$@" to succeed.
wait_for() {
  local i
  for i in $(seq 1 $((wait_limit * 5))); do
    "$@" && return 0
    if [ -n "${agent_pid:-}" ] && ! kill -0 "$agent_pid" 2>/dev/null; then return 1; fi
    sleep 0.2
  done
  return 1
}

step "dependencies"
bash "$top/scripts/install-deps.sh"
step "build ($build)"
mkdir -p "$build"
if ! bash "$top/scripts/build.sh" "$build" > "$build/demo-build.log" 2>&1; then
  tail -n 60 "$build/demo-build.log" >&2
  echo "demo: build failed (whole output in $build/demo-build.log)" >&2
  exit 1
fi
echo "built (output in $build/demo-build.log)"

for exe in vykagent vyk-server vykctl vyk-custom; do
  if [ ! -x "$build/bin/$exe" ]; then
    echo "demo: the build made no $build/bin/$exe" >&2
    exit 1
  fi
done

scratch=$(mktemp -d /tmp/vykdemo.XXXXXX)
inst=$scratch/install
root=$scratch/root
fake=$scratch/fakebin
ns=demo$$_$RANDOM
agent_pid=""
server_pid=""
cleanup() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # Object names are "vyk.<namespace>.ev.<name>" and "vyk.<namespace>.shm.<name>".
  rm -f /dev/shm/vyk."$ns".*
  if [ "${VYK_DEMO_KEEP:-0}" = 1 ]; then
    echo "scratch directory kept: $scratch"
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT

step "scratch installation tree $inst, root $root, IPC namespace $ns"
story "the agent's system paths (/etc/Vyk, /etc/udev, /run) go under the scratch root, its named"
story "events and shared memory under a private namespace; nothing outside is touched"
mkdir -p "$inst" "$root" "$fake"
cp -a "$top/install/." "$inst/"
find "$inst" -name .gitkeep -delete
# Installed as it should be: the shared keys readable by root only.
[ -f "$inst/conf/VykShared.conf" ] && chmod 600 "$inst/conf/VykShared.conf"
for exe in "$build"/bin/*; do
  case $(basename "$exe") in *_test|*_bench) continue ;; esac
  [ -f "$exe" ] && [ -x "$exe" ] && cp "$exe" "$inst/bin/"
done
ls "$inst/bin"
for tool in udevadm service; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/commands.log"\n' "$tool" "$scratch" > "$fake/$tool"
  chmod 755 "$fake/$tool"
done

policy=$top/src/server/policy.sample.ini
agent_run=()
if [ "${VYK_DEMO_USB:-0}" = 1 ]; then
  # A mass-storage stick 1b1c:1a0e (device descriptor, one configuration, one
  # interface of class 8 with one endpoint) for umockdev-run.
  cat > "$scratch/stick.umockdev" <<'STICK'
P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/002
E: BUSNUM=001
E: DEVNUM=002
A: busnum=1\n
A: devnum=2\n
A: idVendor=1b1c\n
A: idProduct=1a0e\n
A: authorized=1\n
H: descriptors=12010002000000401c1b0e1a00010102000109021900010100803209040000010806500007058102000200
STICK
  policy=$scratch/policy.ini
  sed 's/^isDisableStore = false/isDisableStore = true/' "$top/src/server/policy.sample.ini" > "$policy"
  agent_run=(umockdev-run -d "$scratch/stick.umockdev" --)
  echo "USB: the agent runs under umockdev-run with stick 1b1c:1a0e; the policy blocks USB storage"
fi

# The machine's own read-only sources, so that the agent reports this machine.
ln -s /proc "$root/proc"
mkdir -p "$root/etc/udev/rules.d" "$root/var/run"
ln -s /proc/self/mounts "$root/etc/mtab"
for f in /etc/os-release /etc/lsb-release /etc/debian_version /etc/issue; do
  [ -r "$f" ] && cp "$f" "$root$f"
done
[ -r /var/run/utmp ] && cp /var/run/utmp "$root/var/run/utmp"

# --- the server ---------------------------------------------------------------
srv=$scratch/server
mkdir -p "$srv"
db=$srv/server.db
vs() { "$build/bin/vyk-server" "$@" --db "$db"; }
step "starting vyk-server on 127.0.0.1 (database $db)"
story "the management server: it numbers the assets, registers them at once and hands out"
story "the sample policy (heartbeat every 30 s, a change check every 600 s)"
"$build/bin/vyk-server" --listen 127.0.0.1:0 --port-file "$srv/port" --db "$db" \
  --shared "$inst/conf/VykShared.conf" --config "$top/src/server/server.sample.ini" \
  --policy "$policy" > "$srv/stdout" 2> "$srv/server.log" &
server_pid=$!
if ! wait_for test -s "$srv/port"; then
  cat "$srv/server.log" >&2
  echo "demo: vyk-server did not start" >&2
  exit 1
fi
port=$(cat "$srv/port")
head -n 1 "$srv/stdout"
echo "numbering by the server, automatic registration, policy from ${policy#"$top/"}"

export VYK_INSTALL_DIR=$inst VYK_ROOT=$root VYK_IPC_NAMESPACE=$ns
export PATH=$fake:$PATH
"$build/bin/vyk-custom" set --ip 127.0.0.1 --port "$port" > /dev/null
echo "agent pointed at 127.0.0.1:$port (TavroCustom.xml of the scratch installation)"

# --- the agent ----------------------------------------------------------------
step "starting $build/bin/vykagent"
story "the agent builds its channel to the server and goes online"
${agent_run[@]+"${agent_run[@]}"} "$build/bin/vykagent" > "$scratch/agent.stdout" 2>&1 &
agent_pid=$!
t0=$(date +%s)
clients_json() { vs clients --json 2> /dev/null; }
agent_online() { clients_json | grep -q '"online":true'; }
whole_stored() { vs reports "#1" 2> /dev/null | grep -q ' whole '; }
reached=none
if wait_for agent_online; then
  reached=online
  echo "online after $(( $(date +%s) - t0 )) s"
  step "waiting for the agent to register and send its first whole report"
  story "the server gives it an asset number; the agent collects the inventory and sends it whole"
  if wait_for whole_stored; then
    reached=report
    echo "first whole report stored $(( $(date +%s) - t0 )) s after start"
  else
    echo "no whole report within ${wait_limit} s (the agent's log below says why)"
  fi
else
  echo "the agent did not come online within ${wait_limit} s (the logs below say why)"
fi

step "vyk-server clients"
story "what the server knows of the agent"
vs clients
if [ "$reached" = report ]; then
  step "vyk-server inventory #1 (the stored inventory: items per section, then the packages)"
  vs inventory "#1" > "$srv/inventory.txt"
  sed '/^$/q' "$srv/inventory.txt"
  npk=$(awk 'f{n++} /^PACKAGE/{f=1} END{print n+0}' "$srv/inventory.txt")
  echo "installed software as it stands in the store: $npk packages; the first 15:"
  awk '/^PACKAGE/{f=1} f && n++ < 16' "$srv/inventory.txt"
  pkg=$(awk '/^PACKAGE/{f=1; next} f {print $1; exit}' "$srv/inventory.txt")
  if [ -n "$pkg" ]; then
    step "vyk-server software $pkg (a fleet question: the machines that have it, with the version each has)"
    vs software "$pkg"
  fi

  step "vyk-server scan #1, then waiting for the answer"
  story "the server asks for a scan: the agent collects again and answers with what changed"
  vs scan "#1"
  scan_answered() { vs events "#1" --limit 20 2> /dev/null | grep -q 'scan answered'; }
  if wait_for scan_answered; then
    echo "scan answered $(( $(date +%s) - t0 )) s after start"
  else
    echo "no scan answer within ${wait_limit} s"
  fi
  vs reports "#1"
fi
if [ "$reached" != none ] && [ "${VYK_DEMO_USB:-0}" = 1 ]; then
  step "vyk-server usb --blocked (the stick, as the server stored it)"
  stick_stored() { vs usb --blocked 2> /dev/null | grep -q '1b1c:1a0e'; }
  if wait_for stick_stored; then
    echo "blocked stick stored $(( $(date +%s) - t0 )) s after start"
  else
    echo "no blocked USB device stored within ${wait_limit} s"
  fi
  vs usb --blocked
fi
if [ "$reached" != none ]; then
  step "vyk-server events (newest last)"
  vs events --limit 25
fi
step "server log"
cat "$srv/server.log"

step "stopping: vykctl stop, then SIGTERM to vyk-server"
story "vykctl stop signals the agent's stop event and waits; the agent ends with status 8"
"$build/bin/vykctl" stop --wait "$agent_pid" || echo "vykctl stop failed with status $?"
for _ in $(seq 1 100); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$agent_pid" 2>/dev/null; then
  echo "the agent did not end within 20 s of the stop; killing it"
  kill -KILL "$agent_pid"
fi
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "vykagent exited with status $status (8 expected)"
kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
echo "vyk-server exited with status $server_status (0 expected)"
vs clients

step "files created under the scratch root $root"
story "the agent's identity and settings (values enciphered), its device policy and udev rules"
show_files "$root/etc/Vyk"
[ -d "$root/etc/udev" ] && show_files "$root/etc/udev"

step "device-control commands the agent asked for (recorded, not run)"
story "udev replays and service calls of device control, recorded by stand-ins"
if [ -s "$scratch/commands.log" ]; then cat "$scratch/commands.log"; else echo "(none)"; fi

# --- inventory tool ---------------------------------------------------------
# One collection with the agent's gatherers, run on its own. VYK_ROOT is
# lifted for it: the tool only reads this machine.
step "vyk-inventory: the report document of this machine (read only)"
story "one collection by the inventory tool on its own, as the agent would send it"
inv=$scratch/inventory.xml
env -u VYK_ROOT "$build/bin/vyk-inventory" > "$inv" 2> "$scratch/inventory.diag" \
  || echo "vyk-inventory failed with status $?"
echo "$(wc -c < "$inv") bytes of document; $(wc -l < "$scratch/inventory.diag") lines of gatherer diagnostics kept apart"
head -c 800 "$inv"; echo " ..."
for tag in logicalDiskItem IPItem CPUItem hardDiskItem NICItem installSoftItem processItem serviceItem \
           activeConnectionItem routeItem; do
  printf '%s=%s ' "$tag" "$(grep -o "<$tag>" "$inv" | wc -l)"
done
echo
# The declaration names GBK (the agent converts when the document leaves);
# the text itself is UTF-8, so a plain parser gets a copy declared as such.
sed '1s/encoding="GBK"/encoding="UTF-8"/' "$inv" > "$scratch/inventory-utf8.xml"
if command -v xmllint > /dev/null; then
  xmllint --noout "$scratch/inventory-utf8.xml" && echo "xmllint: well-formed"
else
  python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1]); print("minidom: well-formed")' \
    "$scratch/inventory-utf8.xml"
fi
step "vyk-inventory --diff against the document just written"
env -u VYK_ROOT "$build/bin/vyk-inventory" --quiet --diff "$inv" > "$scratch/inventory-diff.xml" \
  || echo "vyk-inventory --diff failed with status $?"
echo "$(wc -c < "$scratch/inventory-diff.xml") bytes of difference (0: installed software unchanged)"

step "the agent's log at the shipped level"
story "failures, key events and milestones only: start, online, registration, collections,"
story "reports the server acknowledged, policy changes, devices blocked (docs/operations.md, Logs)"
agent_log=$inst/log/vykagent.log
grep -E '^[^ ]+ [^ ]+ [0-9]+ \[[^]]*\] L[12] ' "$agent_log" || echo "(none)"
if [ -s "$scratch/agent.stdout" ]; then
  echo "-- standard output and error of the agent"
  cat "$scratch/agent.stdout"
fi
if [ "${VYK_DEMO_KEEP:-0}" = 1 ]; then
  echo "the whole log: $agent_log"
else
  echo "the whole log was $agent_log (VYK_DEMO_KEEP=1 keeps it; vykctl log-level 4 adds the detail)"
fi

[ "$status" = 8 ]
