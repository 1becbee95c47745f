#!/usr/bin/env bash
# Installs everything the agent, its tests and benchmarks need on Debian 12.
set -euo pipefail
PKGS=(build-essential cmake pkg-config
      zlib1g-dev libssl-dev libtinyxml2-dev uuid-dev libace-dev libspdlog-dev libfmt-dev
      libusb-1.0-0-dev libudev-dev libudev1
      libgtest-dev libgmock-dev libbenchmark-dev
      umockdev libumockdev-dev iproute2 procps libxml2-utils locales
      libsqlite3-dev sqlite3)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
