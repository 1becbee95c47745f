#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages: lintian, contents and modes, then install, run,
# upgrade and purge in a scratch root (dpkg --root, maintainer scripts run
# chrootless with DPKG_ROOT), and the units through systemd-analyze verify.
# Nothing outside the scratch directory is touched: no service is started,
# no group is added to this system, /dev/shm and /sys are the root's.
#
# usage: package_test.sh BUILD_DIR
# The packages are those in $VYK_PACKAGE_DIR (scripts/package.sh sets it for
# the packages it built from a clean clone), else cpack makes them from
# BUILD_DIR, which must be built. Exit status 77: skipped (no dpkg, or not
# root).
set -uo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

skip() { echo "SKIP: $*"; exit 77; }
command -v dpkg-deb >/dev/null || skip "dpkg-deb not available"
[ "$(id -u)" = 0 ] || skip "installing into a scratch root needs root (file owners)"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
quiet() { "$@" > /dev/null 2>&1; }
check() { # description command...
	local what=$1; shift
	if "$@"; then pass "$what"; else fail "$what"; fi
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vyk-pkgtest.XXXXXX")
agent_pid=
ns=pkgtest$$
lintian_pid=
cleanup() {
	if [ -n "$lintian_pid" ]; then kill "$lintian_pid" 2>/dev/null; wait "$lintian_pid" 2>/dev/null; fi
	if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then kill -KILL "$agent_pid"; fi
	rm -f /dev/shm/vyk."$ns".*
	if [ "${VYK_PKGTEST_KEEP:-0}" = 1 ]; then echo "scratch kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# --- the packages ------------------------------------------------------------
if [ -n "${VYK_PACKAGE_DIR:-}" ]; then
	debs=$VYK_PACKAGE_DIR
else
	debs=$scratch/debs
	# The tree is built (ctest runs this after the build): cpack's own
	# "preinstall" step, a make over every target, finds nothing to do and
	# takes a minute on a busy machine. Named as the generator, Ninja has no
	# such step; the install scripts that fill the packages are the same.
	if ! (cd "$build" && cpack -G DEB -B "$debs" -D CPACK_CMAKE_GENERATOR=Ninja) > "$scratch/cpack.log" 2>&1; then
		cat "$scratch/cpack.log"
		echo "FAIL: cpack could not make the packages"
		exit 1
	fi
fi
agent_deb=$(ls "$debs"/vykagent_*.deb 2>/dev/null | head -n 1)
server_deb=$(ls "$debs"/vyk-server_*.deb 2>/dev/null | head -n 1)
[ -n "$agent_deb" ] || { echo "FAIL: no vykagent package in $debs"; exit 1; }
echo "packages: $agent_deb ${server_deb:-(no vyk-server: its target is not built)}"

# --- lintian -------------------------------------------------------------------
# It only reads the packages: it runs beside the other checks (its verdict
# at the end).
if command -v lintian >/dev/null; then
	lintian --fail-on error "$agent_deb" $server_deb > "$scratch/lintian.log" 2>&1 &
	lintian_pid=$!
else
	fail "lintian not installed (scripts/install-deps.sh installs it)"
fi

# --- contents and modes ------------------------------------------------------------
# "MODE PATH" per entry, symbolic links as "l PATH -> TARGET".
listing() {
	dpkg-deb -c "$1" | awk '{ path = $6; for (i = 7; i <= NF; i++) path = path " " $i;
		sub(/^\./, "", path); if (substr($1, 1, 1) == "l") print "l " path; else print $1 " " path }'
}
listing "$agent_deb" > "$scratch/agent.list"
expect_entry() { # list "entry"
	grep -qxF -- "$2" "$1" || fail "missing from the package: $2"
}
for e in \
	"-rwxr-xr-x /opt/vykagent/bin/vykagent" "-rwxr-xr-x /opt/vykagent/bin/vykctl" \
	"-rwxr-xr-x /opt/vykagent/bin/vyk-inventory" "-rwxr-xr-x /opt/vykagent/bin/vyk-custom" \
	"-rw-r--r-- /opt/vykagent/resource/tavro_en.txt" "-rw-r--r-- /opt/vykagent/resource/tavro_zh.txt" \
	"drwxr-xr-x /opt/vykagent/log/" "drwxr-xr-x /opt/vykagent/Data/" \
	"l /opt/vykagent/conf -> /etc/vykagent" "-rw-r--r-- /etc/vykagent/Tavro.conf" \
	"-rw-r--r-- /lib/systemd/system/vykagent.service" \
	"l /usr/bin/vykctl -> /opt/vykagent/bin/vykctl" "l /usr/bin/vyk-inventory -> /opt/vykagent/bin/vyk-inventory" \
	"l /usr/sbin/vyk-custom -> /opt/vykagent/bin/vyk-custom" \
	"-rw-r--r-- /usr/share/man/man8/vykagent.8.gz" "-rw-r--r-- /usr/share/man/man8/vykctl.8.gz" \
	"-rw-r--r-- /usr/share/man/man1/vyk-inventory.1.gz" "-rw-r--r-- /usr/share/man/man8/vyk-custom.8.gz" \
	"-rw-r--r-- /usr/share/doc/vykagent/copyright" "-rw-r--r-- /usr/share/doc/vykagent/changelog.Debian.gz"; do
	expect_entry "$scratch/agent.list" "$e"
done
check "the agent package carries no secrets (no VykShared.conf, no signed TavroCustom.xml)" \
	sh -c "! grep -Eq 'VykShared.conf|TavroCustom.xml' '$scratch/agent.list'"
check "only /etc/vykagent/Tavro.conf is a conffile" \
	test "$(dpkg-deb --info "$agent_deb" conffiles)" = "/etc/vykagent/Tavro.conf"
if [ -n "$server_deb" ]; then
	listing "$server_deb" > "$scratch/server.list"
	for e in "-rwxr-xr-x /opt/vykagent/bin/vyk-server" "l /usr/sbin/vyk-server -> /opt/vykagent/bin/vyk-server" \
		"-rw-r--r-- /lib/systemd/system/vyk-server.service" "-rw-r--r-- /etc/vyk-server/server.ini" \
		"-rw-r--r-- /etc/vyk-server/policy.ini" "-rw-r--r-- /usr/share/man/man8/vyk-server.8.gz"; do
		expect_entry "$scratch/server.list" "$e"
	done
	check "the agent's programs are not in the server package" \
		sh -c "! grep -q '/bin/vykagent' '$scratch/server.list'"
fi
check "no world-writable file or directory in the packages" \
	sh -c "! cat '$scratch'/*.list | grep -v '^l ' | grep -Eq '^.{8}w'"

# --- install into a scratch root ----------------------------------------------
root=$scratch/root
new_root() { # dir
	mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers" "$1/etc"
	touch "$1/var/lib/dpkg/status"
	printf 'root:x:0:\n' > "$1/etc/group"
	printf 'root:*::\n' > "$1/etc/gshadow"
	printf 'root:x:0:0:root:/root:/bin/sh\n' > "$1/etc/passwd"
	printf 'root:*:19000:0:99999:7:::\n' > "$1/etc/shadow"
}
dpkg_root() { # root args...
	local r=$1; shift
	dpkg --root="$r" --force-script-chrootless --force-depends --force-not-root "$@" \
		>> "$scratch/dpkg.log" 2>&1
}
mode_of() { stat -c '%a %u:%g' "$1" 2>/dev/null; }
gid_of() { awk -F: -v g="$2" '$1 == g { print $3 }' "$1/etc/group"; }
setting() { sed -n "s/^$2=//p" "$1" | tr -d '\t'; }

new_root "$root"
if ! dpkg_root "$root" -i "$agent_deb" || { [ -n "$server_deb" ] && ! dpkg_root "$root" -i "$server_deb"; }; then
	cat "$scratch/dpkg.log"
	echo "FAIL: dpkg could not install the packages into the scratch root"
	exit 1
fi
pass "dpkg installs the packages into a scratch root"

shared=$root/etc/vykagent/VykShared.conf
vyk_gid=$(gid_of "$root" vyk)
check "the IPC group vyk was made in the root's /etc/group" test -n "$vyk_gid"
check "VykShared.conf generated, root's, mode 0600" test "$(mode_of "$shared")" = "600 0:0"
check "Tavro.conf mode 0644" test "$(mode_of "$root/etc/vykagent/Tavro.conf")" = "644 0:0"
check "TavroCustom.xml generated, mode 0644" test "$(mode_of "$root/opt/vykagent/TavroCustom.xml")" = "644 0:0"
check "/etc/Vyk is root's and the group's, sticky (1775)" test "$(mode_of "$root/etc/Vyk")" = "1775 0:$vyk_gid"
check "fresh PACKET_KEY: four words" \
	grep -Eq '^PACKET_KEY=0x[0-9A-F]{8},0x[0-9A-F]{8},0x[0-9A-F]{8},0x[0-9A-F]{8}$' "$shared"
check "fresh CHECKSUM_SUFFIX: 28 characters" test "$(setting "$shared" CHECKSUM_SUFFIX | tr -d '\n' | wc -c)" = 28
for key in PACKET_KEY CHECKSUM_SUFFIX TEXT_CIPHER_KEY CUSTOM_SIGN_KEY; do
	check "$key differs from the shipped example" \
		test "$(setting "$shared" $key)" != "$(setting "$src/install/conf/VykShared.conf" $key)"
done
if [ -n "$server_deb" ]; then
	check "the local server took the agent's secrets" \
		cmp -s "$shared" "$root/etc/vyk-server/VykShared.conf"
	check "the server's copy is mode 0600" test "$(mode_of "$root/etc/vyk-server/VykShared.conf")" = "600 0:0"
fi
check "the service is enabled in the root" \
	test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/vykagent.service")" = /lib/systemd/system/vykagent.service
check "no world-writable file in the installed root" \
	sh -c "test -z \"\$(find '$root' -perm -0002 ! -type l -print -quit)\""
check "dpkg registers Tavro.conf as a conffile" \
	sh -c "dpkg-query --admindir='$root/var/lib/dpkg' -W -f='\${Conffiles}' vykagent | grep -q '/etc/vykagent/Tavro.conf'"

# The units as systemd reads them, with the root's programs.
if command -v systemd-analyze >/dev/null; then
	for unit in vykagent.service ${server_deb:+vyk-server.service}; do
		if out=$(systemd-analyze verify --man=no --recursive-errors=no --root="$root" \
			"$root/lib/systemd/system/$unit" 2>&1) && [ -z "$out" ]; then
			pass "systemd-analyze verify accepts $unit"
		else
			fail "systemd-analyze verify $unit: $out"
		fi
	done
else
	echo "SKIP: systemd-analyze not available, the units were not verified"
fi

# --- the installed agent runs -----------------------------------------------------
# As it would in the root: its conf/ link is made to point into the root
# (a chroot would resolve it so). The device-control and inventory tools are
# silent stand-ins.
fake=$scratch/fakebin
mkdir -p "$fake"
for tool in systemctl ss dpkg-query rpm gsettings sudo udevadm service; do
	printf '#!/bin/sh\nexit 0\n' > "$fake/$tool"
	chmod 755 "$fake/$tool"
done
run_env() {
	env -u VYK_INSTALL_DIR PATH="$fake:$PATH" VYK_ROOT="$root" VYK_IPC_NAMESPACE="$ns" "$@"
}
ln -sfn "$root/etc/vykagent" "$root/opt/vykagent/conf"
check "vyk-custom verifies the generated customization file" \
	quiet run_env "$root/opt/vykagent/bin/vyk-custom" show
env -u VYK_INSTALL_DIR PATH="$fake:$PATH" VYK_ROOT="$root" VYK_IPC_NAMESPACE="$ns" \
	"$root/opt/vykagent/bin/vykagent" > "$scratch/agent.out" 2>&1 &
agent_pid=$!
log=$root/opt/vykagent/log/vykagent.log
for _ in $(seq 1 150); do
	grep -q "dbg: initVykaSvc OK." "$log" 2>/dev/null && break
	kill -0 "$agent_pid" 2>/dev/null || break
	sleep 0.2
done
check "the installed agent starts" grep -q "dbg: initVykaSvc OK." "$log"
check "no example-secret warning with the generated secrets" sh -c "! grep -q 'shipped example' '$log'"
run_env "$root/opt/vykagent/bin/vykctl" status > "$scratch/status.out" 2>&1
status_rc=$?
check "vykctl status answers: running, offline (no server), status 1" \
	sh -c "[ $status_rc = 1 ] && grep -q '^agent: *running (process $agent_pid)\$' '$scratch/status.out'"
run_env "$root/opt/vykagent/bin/vykctl" stop > /dev/null 2>&1
agent_rc=0
wait "$agent_pid" || agent_rc=$?
agent_pid=
check "vykctl stop ends it with status 8" test "$agent_rc" = 8
[ "$failures" = 0 ] || { cat "$scratch/status.out" "$scratch/agent.out"; tail -n 30 "$log"; }

# --- upgrade: the administrator's files stay ------------------------------------------
# Version 1.0-1 -> 1.0-2 of the same build: an edited conffile, the secrets,
# the signed customization file and the agent's settings are kept.
repack() { # deb version out
	local d=$scratch/repack
	rm -rf "$d"
	dpkg-deb -R "$1" "$d"
	sed -i "s/^Version: .*/Version: $2/" "$d/DEBIAN/control"
	dpkg-deb --root-owner-group -b "$d" "$3" > /dev/null
}
printf 'LOG_LEVEL=5\n# edited by the administrator\n' > "$root/etc/vykagent/Tavro.conf"
run_env "$root/opt/vykagent/bin/vyk-custom" set --ip 10.1.2.3 --port 9100 > /dev/null
sum_before=$(md5sum "$shared" "$root/opt/vykagent/TavroCustom.xml" "$root/etc/Vyk/vykClientId.conf" | awk '{print $1}')
repack "$agent_deb" 1.0-2 "$scratch/vykagent_1.0-2.deb"
check "dpkg upgrades to 1.0-2" dpkg_root "$root" -i "$scratch/vykagent_1.0-2.deb"
check "the upgrade keeps the edited Tavro.conf" grep -q "edited by the administrator" "$root/etc/vykagent/Tavro.conf"
check "no .dpkg-dist/.dpkg-old beside it" sh -c "! ls '$root/etc/vykagent/' | grep -q dpkg-"
sum_after=$(md5sum "$shared" "$root/opt/vykagent/TavroCustom.xml" "$root/etc/Vyk/vykClientId.conf" | awk '{print $1}')
check "the upgrade keeps the secrets, the customization and the client id" test "$sum_before" = "$sum_after"
check "the installed version is 1.0-2" \
	test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' vykagent)" = 1.0-2

# --- a site's secrets placed before the installation ------------------------------
root2=$scratch/root2
new_root "$root2"
mkdir -p "$root2/etc/vykagent"
cat > "$root2/etc/vykagent/VykShared.conf" <<'EOF'
PACKET_KEY=0x01020304,0x05060708,0x090A0B0C,0x0D0E0F10
CHECKSUM_SUFFIX=SiteSuffixSiteSuffixSiteSuff
TEXT_CIPHER_KEY=site-text-cipher-key-0123456789
CUSTOM_SIGN_KEY=site-custom-sign-key-0123456789
IPC_GROUP=vykfront
EOF
chmod 600 "$root2/etc/vykagent/VykShared.conf"
site_sum=$(md5sum < "$root2/etc/vykagent/VykShared.conf")
check "dpkg installs into a root that has the site's secrets" dpkg_root "$root2" -i "$agent_deb"
check "the site's VykShared.conf is kept" test "$(md5sum < "$root2/etc/vykagent/VykShared.conf")" = "$site_sum"
check "the group it names is made" test -n "$(gid_of "$root2" vykfront)"
ln -sfn "$root2/etc/vykagent" "$root2/opt/vykagent/conf"
check "TavroCustom.xml is signed with the site's key" \
	quiet env -u VYK_INSTALL_DIR "$root2/opt/vykagent/bin/vyk-custom" show

# --- over a tree installed by hand (cmake --install) ---------------------------------
root3=$scratch/root3
new_root "$root3"
mkdir -p "$root3/opt/vykagent/conf"
echo "LOG_LEVEL=3" > "$root3/opt/vykagent/conf/Tavro.conf"
cp "$root2/etc/vykagent/VykShared.conf" "$root3/opt/vykagent/conf/VykShared.conf"
check "dpkg installs over a hand-installed tree" dpkg_root "$root3" -i "$agent_deb"
check "its conf/ becomes the link to /etc/vykagent" \
	test "$(readlink "$root3/opt/vykagent/conf")" = /etc/vykagent
check "its secrets are kept in /etc/vykagent" \
	test "$(md5sum < "$root3/etc/vykagent/VykShared.conf")" = "$site_sum"
check "its old conf/ is set aside" test -f "$root3/opt/vykagent/conf.before-package/Tavro.conf"

# --- purge: what the agent made goes, nothing else -----------------------------------------
rules=$root/etc/udev/rules.d
mkdir -p "$rules" "$root/dev/shm" "$root/run"
printf 'ACTION=="add" ,ATTR{idVendor}=="0781",ATTR{idProduct}=="5567", RUN="/bin/sh -c '"'"'echo 0 > /sys/$devpath/authorized'"'"'"\t\n' \
	> "$rules/1-vykdisablestorage.rules"
: > "$rules/2-vykdisableusbother.rules"
: > "$rules/3-vykdisableusbphone.rules"
echo 'SUBSYSTEM=="usb", GOTO="other_end"' > "$rules/99-other.rules"
fake_usb() { # name vendor product authorized
	mkdir -p "$root/sys/bus/usb/devices/$1"
	echo "$2" > "$root/sys/bus/usb/devices/$1/idVendor"
	echo "$3" > "$root/sys/bus/usb/devices/$1/idProduct"
	echo "$4" > "$root/sys/bus/usb/devices/$1/authorized"
}
fake_usb 1-1 0781 5567 0   # blocked by the agent's rule
fake_usb 1-2 1b1c 1a0f 0   # de-authorised by something else
for f in vyk.ev.VYK_MAIN vyk.shm.x vyk.otherns.ev.VYK_MAIN unrelated; do : > "$root/dev/shm/$f"; done
echo 123 > "$root/run/vykagent.pid"
purge="vykagent"
[ -z "$server_deb" ] || purge="vyk-server vykagent"
check "dpkg purges the packages" dpkg_root "$root" --purge $purge
for gone in /opt/vykagent /etc/vykagent /etc/Vyk /etc/vyk-server "$rules/1-vykdisablestorage.rules" \
	"$rules/2-vykdisableusbother.rules" "$rules/3-vykdisableusbphone.rules" /dev/shm/vyk.ev.VYK_MAIN \
	/dev/shm/vyk.shm.x /run/vykagent.pid /etc/systemd/system/multi-user.target.wants/vykagent.service; do
	case $gone in "$root"*) ;; *) gone=$root$gone ;; esac
	check "purge removes ${gone#"$root"}" test ! -e "$gone" -a ! -L "$gone"
done
for kept in "$rules/99-other.rules" "$root/dev/shm/vyk.otherns.ev.VYK_MAIN" "$root/dev/shm/unrelated"; do
	check "purge keeps ${kept#"$root"}" test -e "$kept"
done
check "purge lets the device the agent blocked in again" \
	test "$(cat "$root/sys/bus/usb/devices/1-1/authorized")" = 1
check "purge leaves a device blocked by something else alone" \
	test "$(cat "$root/sys/bus/usb/devices/1-2/authorized")" = 0
check "the IPC group stays" test -n "$(gid_of "$root" vyk)"

if [ -n "$lintian_pid" ]; then
	if wait "$lintian_pid"; then
		pass "lintian: no errors"
	else
		cat "$scratch/lintian.log"
		fail "lintian reports errors"
	fi
	lintian_pid=
fi

if [ "$failures" != 0 ]; then
	echo "--- dpkg output"
	cat "$scratch/dpkg.log"
	echo "$failures check(s) failed"
	exit 1
fi
echo "all package checks passed"
