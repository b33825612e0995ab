#!/usr/bin/env bash
# The packaging checks CI runs (see CMakeLists.txt here):
#
#   verify   SRC BINDIR...   every unit verifies with systemd-analyze, rc 0 and
#                            nothing printed, in a copy whose programs are the
#                            build tree's (BINDIR: folders holding them)
#   security SRC BINDIR...   every system unit's exposure stays within 2.0
#   accounts SRC             sysusers and tmpfiles create the accounts and the
#                            folders, with their modes, in a temporary root
#   package  BUILD           the .deb holds every file the install rules name,
#                            its control scripts and conffiles, and a tree
#                            unpacked from it runs the service's program
#
# Works in a temporary folder it removes; needs no root and no running systemd.
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# Writes the units of SRC/packaging/systemd into $work/units with
# @M71K_BINDIR@ replaced by the folder that holds the unit's program.
make_units() {
	local src=$1
	shift
	mkdir -p "$work/units"
	for template in "$src"/packaging/systemd/*.in; do
		local unit bindir=""
		unit=$(basename "$template" .in)
		local program
		program=$(sed -n 's|^Exec[A-Za-z]*=[+]*@M71K_BINDIR@/\([^ ]*\).*|\1|p' "$template" | head -n1)
		for dir in "$@"; do
			if [ -x "$dir/$program" ]; then
				bindir=$dir
			fi
		done
		[ -n "$bindir" ] || fail "$unit: no built $program in $*"
		sed -e "s|@M71K_BINDIR@|$bindir|g" -e "s|@M71K_DOCDIR@|/usr/share/doc/m71k-scanner|g" "$template" \
			>"$work/units/$unit"
	done
}

verify() {
	make_units "$@"
	local out
	for unit in "$work"/units/*; do
		# The user unit too, in system mode: the user manager needs a
		# session's runtime folder, and the unit means the same in both.
		if ! out=$(cd "$work/units" && systemd-analyze verify --man=no "./$(basename "$unit")" 2>&1); then
			fail "systemd-analyze verify $(basename "$unit"): $out"
		fi
		[ -z "$out" ] || fail "systemd-analyze verify $(basename "$unit") complains: $out"
	done
	# The instance a unit names must be one the program takes.
	grep -q -- '--instance %i' "$work/units/m71k-hal@.service" || fail "m71k-hal@.service: no --instance %i"
	grep -q 'ListenStream=/run/m71k/hal-%i.sock' "$work/units/m71k-hal@.socket" ||
		fail "m71k-hal@.socket: not the instance's socket"
}

security() {
	make_units "$@"
	for unit in "$work"/units/m71k-hal@.service "$work"/units/m71k-provision@.service; do
		systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.txt" 2>&1 ||
			fail "$(basename "$unit") is too exposed: $(tail -n1 "$work/security.txt")"
	done
}

# mode uid gid of a path
ownership() {
	stat -c '%a %u %g' "$1"
}

accounts() {
	local src=$1 root=$work/root
	mkdir -p "$root/etc"
	systemd-sysusers --root="$root" "$src/packaging/sysusers.d/m71k.conf"
	local uid gid scanner
	uid=$(awk -F: '$1 == "m71k" { print $3 }' "$root/etc/passwd")
	gid=$(awk -F: '$1 == "m71k" { print $3 }' "$root/etc/group")
	scanner=$(awk -F: '$1 == "scanner" { print $3 }' "$root/etc/group")
	[ -n "$uid" ] && [ -n "$gid" ] && [ -n "$scanner" ] || fail "sysusers made no m71k/scanner accounts"
	awk -F: '$1 == "scanner" { print $4 }' "$root/etc/group" | grep -qw m71k || fail "m71k is not in group scanner"
	systemd-tmpfiles --create --root="$root" "$src/packaging/tmpfiles.d/m71k.conf"
	while read -r path want; do
		[ "$(ownership "$root$path")" = "$want" ] ||
			fail "$path is $(ownership "$root$path"), wanted $want"
	done <<-EOF2
		/run/m71k 2770 $uid $scanner
		/run/m71k/xproc 2770 $uid $scanner
		/var/lib/m71k 755 $uid $gid
		/var/lib/m71k/users 3773 $uid $gid
		/etc/m71k 755 $uid $gid
		/var/log/m71k 750 $uid $gid
	EOF2
}

package() {
	local build=$1
	(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1) ||
		fail "cpack: $(cat "$work/cpack.txt")"
	local deb
	deb=$(ls "$work"/out/*.deb)
	# What the install rules install, against what the package lists.
	DESTDIR="$work/staged" cmake --install "$build" --prefix /usr >/dev/null
	dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | sort >"$work/listed.txt"
	(cd "$work/staged" && find . -type f -o -type l) | sed 's|^\./|/|' | sort >"$work/installed.txt"
	[ -s "$work/installed.txt" ] || fail "the install rules installed nothing"
	local missing
	missing=$(comm -23 "$work/installed.txt" "$work/listed.txt")
	[ -z "$missing" ] || fail "not in the package: $missing"
	for f in /usr/bin/m71k-halsvc /usr/lib/systemd/system/m71k-hal@.service /usr/lib/systemd/system/m71k-hal@.socket \
		/usr/lib/systemd/system/m71k-provision@.service /usr/lib/udev/rules.d/60-m71k.rules \
		/usr/lib/sysusers.d/m71k.conf /usr/lib/tmpfiles.d/m71k.conf /etc/m71k/hal.conf \
		/usr/bin/m71k-buttons /usr/lib/systemd/user/m71k-buttons.service; do
		grep -qx "$f" "$work/listed.txt" || fail "$f is not in the package"
	done
	dpkg-deb --info "$deb" >"$work/info.txt"
	for f in postinst postrm conffiles; do
		grep -q " $f" "$work/info.txt" || fail "the package has no $f"
	done
	# Unpacked, the service program finds what it needs and answers.
	dpkg-deb -x "$deb" "$work/unpacked"
	"$work/unpacked/usr/bin/m71k-halsvc" --help >/dev/null || fail "the packaged m71k-halsvc does not run"
	grep -q "ExecStart=/usr/bin/m71k-halsvc run --instance %i" "$work/unpacked/usr/lib/systemd/system/m71k-hal@.service" ||
		fail "the packaged unit does not name the packaged program"
}

command=$1
shift
"$command" "$@"
echo "ok: $command"
