#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (vykagent, and vyk-server when the tree has it)
# from a clean clone of this repository's HEAD, with Debian's hardening build
# flags, checks them (tests/packaging/package_test.sh: lintian, contents,
# modes, install, upgrade and purge in a scratch root) and copies them to
# OUTDIR (default: dist/ in the repository).
#
#   bash scripts/package.sh [OUTDIR]
#   sudo dpkg -i dist/vykagent_*.deb      # then: vykctl status
#
# Uncommitted changes are not in the packages: they are built from HEAD.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/dist}

bash "$top/scripts/install-deps.sh"

commit=$(git -C "$top" rev-parse HEAD)
if ! git -C "$top" diff --quiet HEAD -- 2>/dev/null; then
  echo "package.sh: the working tree has uncommitted changes; the packages are built from $commit" >&2
fi
work=$(mktemp -d /tmp/vykpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-checkout "$top" "$work/src"
git -C "$work/src" checkout --quiet "$commit"

# Debian's build flags (stack protector, fortify, relro and bind-now, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
# The build path is not kept in the programs.
CXXFLAGS=${CXXFLAGS//$work/.}
CFLAGS=${CFLAGS//$work/.}
export CXXFLAGS CFLAGS LDFLAGS

echo "== building $commit in $work"
if ! { cmake -S "$work/src" -B "$work/build" -DVYK_BUILD_TESTS=OFF -DVYK_BUILD_BENCH=OFF &&
       cmake --build "$work/build" -j"$(nproc)"; } > "$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  echo "package.sh: the build failed" >&2
  exit 1
fi
echo "== packaging"
(cd "$work/build" && cpack -G DEB -B "$work/debs") > "$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
echo "== checking"
VYK_PACKAGE_DIR="$work/debs" bash "$work/src/tests/packaging/package_test.sh" "$work/build"

mkdir -p "$out"
cp "$work"/debs/*.deb "$out/"
echo "== packages in $out:"
ls -l "$out"/*.deb
