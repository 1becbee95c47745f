#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Hostile-datagram drill, long form: COUNT datagrams (default 100,000) of
# every hostile kind at the running agent's port from 127.0.0.1 while it is
# online with vyk-server; afterwards it must still run, online and
# registered, with its memory back to its level before, and acknowledge its
# next report. The short form (10,000) runs in the suite (ctest -L drill),
# also in the address-sanitizer build.
#
#   scripts/drill-hostile.sh [COUNT, default 100000] [BUILD_DIR, default build]
#
# Run as root: the datagrams come from the server's own port through a raw
# socket (otherwise the agent drops them all at its sender check).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$top/build}
[ -x "$build/bin/hostile_drill_test" ] || { echo "missing $build/bin/hostile_drill_test: build the tests" >&2; exit 2; }
VYK_DRILL_DATAGRAMS=${1:-100000} exec "$build/bin/hostile_drill_test" --gtest_filter='HostileDrill.*'
