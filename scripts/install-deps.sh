#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs everything the agent, its tests and benchmarks need on Debian 12.
set -euo pipefail
PKGS=(build-essential cmake pkg-config
      zlib1g-dev libssl-dev libtinyxml2-dev uuid-dev libace-dev libspdlog-dev libfmt-dev
      libusb-1.0-0-dev libudev-dev libudev1
      libgtest-dev libgmock-dev libbenchmark-dev
      umockdev libumockdev-dev iproute2 procps libxml2-utils locales
      libsqlite3-dev sqlite3 libexpat1-dev         # the server's store and its report reader
      libpq-dev postgresql-15                      # the server's PostgreSQL engine and its tests
      libcpp-httplib-dev libjs-chart.js            # the web console
      chromium chromium-driver python3-selenium    # browser tests of the console
      libsystemd-dev                               # journal logging
      dpkg-dev lintian git systemd)  # the Debian packages: shlibdeps, lintian, clone, unit check
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # One apt at a time on a shared machine.
  LOCK=(); command -v flock > /dev/null && LOCK=(flock /tmp/apt.lock)
  $SUDO "${LOCK[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO "${LOCK[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
