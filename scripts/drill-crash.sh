#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Crash drill, long form: the agent reporting to vyk-server on 127.0.0.1 is
# killed with SIGKILL at random moments and restarted KILLS times (default
# 1000); afterwards every report it queued must be stored by the server or
# still queued, and the queue, snapshot and settings files must never have
# been torn. The short form (50 kills) runs in the suite (ctest -L drill).
#
#   scripts/drill-crash.sh [KILLS, default 1000] [BUILD_DIR, default build]
#
# VYK_DRILL_SEED fixes the random moments; VYK_DRILL_KEEP=1 keeps the scratch
# directory (/tmp/vyk-drill-*).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$top/build}
[ -x "$build/bin/crash_drill_test" ] || { echo "missing $build/bin/crash_drill_test: build the tests" >&2; exit 2; }
VYK_DRILL_KILLS=${1:-1000} exec "$build/bin/crash_drill_test" --gtest_filter='CrashDrill.*'
