#!/usr/bin/env bash
# The main job: install dependencies, build, then run the agent from a scratch
# installation tree and a scratch system root, stop it with vykctl, and show
# what it did (exit status, log lines, settings files it created).
#
# Nothing outside the scratch directory is written: system paths go under the
# scratch root (VYK_ROOT), the IPC objects under a private VYK_IPC_NAMESPACE,
# and the device-control commands (udevadm, service) are recorded by stand-ins
# put first on PATH instead of being run. VYK_DEMO_SECONDS sets how long the
# agent runs (default 5); VYK_DEMO_KEEP=1 keeps the scratch directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
run_seconds=${VYK_DEMO_SECONDS:-5}

step() { printf '\n== %s\n' "$*"; }
# Every file below $1 with its path and contents (binary ones as od -c).
show_files() {
  local base=$1 f found=0
  while IFS= read -r -d '' f; do
    found=1
    echo "-- ${f#"$base"}"
    if LC_ALL=C grep -qP '[^\t\n\r\x20-\x7e]' "$f" 2>/dev/null; then
      od -A d -c "$f" | head -20
    else
      cat "$f"
    fi
  done < <(find "$base" -type f -print0 | sort -z)
  [ "$found" = 1 ] || echo "(none)"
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

if [ ! -x "$build/bin/vykagent" ]; then
  echo "demo: the build made no $build/bin/vykagent" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/vykdemo.XXXXXX)
inst=$scratch/install
root=$scratch/root
fake=$scratch/fakebin
ns=demo$$_$RANDOM
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -KILL "$agent_pid" 2>/dev/null || true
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

export VYK_INSTALL_DIR=$inst VYK_ROOT=$root VYK_IPC_NAMESPACE=$ns
export PATH=$fake:$PATH

step "starting $build/bin/vykagent for $run_seconds s"
"$build/bin/vykagent" > "$scratch/agent.stdout" 2>&1 &
agent_pid=$!
sleep "$run_seconds"
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "the agent ended before it was asked to stop"
fi

step "vykctl stop"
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

step "log lines written under $inst/log"
show_files "$inst/log"
if [ -s "$scratch/agent.stdout" ]; then
  echo "-- standard output and error of the agent"
  cat "$scratch/agent.stdout"
fi

step "files created under the scratch root $root"
show_files "$root"

step "device-control commands the agent asked for (recorded, not run)"
if [ -s "$scratch/commands.log" ]; then cat "$scratch/commands.log"; else echo "(none)"; fi

# --- inventory tool ---------------------------------------------------------
# One collection with the agent's gatherers. VYK_ROOT is lifted for it: the
# scratch root has no /proc, and the tool only reads this machine.
step "vyk-inventory: the report document of this machine (read only)"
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

[ "$status" = 8 ]
