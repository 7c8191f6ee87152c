#!/bin/sh
# The Debian package end to end: CPack builds it from the build tree, dpkg installs it into a
# scratch root (and removes it again), systemd-analyze verifies the installed units and rates
# their sandbox, the installed daemon, started in private namespaces, answers its client, and,
# where systemd-nspawn can boot a container, the package runs under a real systemd
# (test-under-systemd.sh). Needs root (dpkg --root, the namespaces); exits 77 (skipped) without it.
#   packaging/test-package.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: needs root" >&2
  exit 77
fi
for tool in cpack dpkg dpkg-deb systemd-analyze unshare setpriv; do
  command -v $tool >/dev/null || { echo "package test: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tavik-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# 1. The package.
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/tavik-usb-helper_*.deb)
for f in ./usr/sbin/tavik-usb-helper ./usr/bin/tavik-client ./usr/bin/tavik-usb-sim \
  ./usr/lib/tavik-usb-helper/tavik-net-helper ./usr/share/man/man8/tavik-net-helper.8.gz \
  ./usr/lib/systemd/system/tavik-usb-helper.service ./usr/lib/systemd/system/tavik-usb-helper.socket \
  ./usr/share/man/man8/tavik-usb-helper.8.gz \
  ./usr/share/man/man1/tavik-client.1.gz ./usr/share/man/man1/tavik-usb-sim.1.gz \
  ./usr/share/doc/tavik-usb-helper/copyright ./usr/share/doc/tavik-usb-helper/changelog.gz; do
  dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx "$f" || fail "$f is not in the package"
done
# The changelog's latest entry is the package's version.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/tavik-usb-helper/changelog.gz | gzip -dc |
  head -n 1 | grep -qF "tavik-usb-helper ($version)" ||
  fail "the changelog's latest entry is not version $version (packaging/debian/changelog)"

# 2. Installed into a scratch root with dpkg. The dependencies live on the host, not in the
# scratch root's database; the maintainer scripts see DPKG_ROOT and leave systemd alone.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends -i "$deb" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" -s tavik-usb-helper | grep -q '^Status: install ok installed' ||
  fail "not installed in the scratch root"
[ -x "$root/usr/sbin/tavik-usb-helper" ] || fail "no executable daemon"
grep -qx 'ExecStart=/usr/sbin/tavik-usb-helper' "$root/usr/lib/systemd/system/tavik-usb-helper.service" ||
  fail "the unit does not start /usr/sbin/tavik-usb-helper"

# 3. The unit, as systemd reads it, against the host's own units (the targets it names) and the
# installed man page (its Documentation=).
for units in /usr/lib/systemd/system /lib/systemd/system; do
  [ -d "$units" ] && cp -an "$units/." "$root/usr/lib/systemd/system/" 2>/dev/null || true
done
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
  /usr/lib/systemd/system/tavik-usb-helper.socket /usr/lib/systemd/system/tavik-usb-helper.service \
  >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify refused the unit"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warned"; }
# Its sandbox as systemd-analyze security rates it (packaging/README.md): 3.0 at most. The test
# under systemd rates the unit systemd has loaded as well.
exposure=$(systemd-analyze security --offline=yes --root="$root" tavik-usb-helper.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for tavik-usb-helper.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no rating from systemd-analyze security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "systemd-analyze security rates the unit $exposure, above 3.0"
echo "package test: systemd-analyze security rates the installed unit $exposure (at most 3.0)"

# 4. The installed daemon starts and answers, in private mount, network and pid namespaces with a
# fresh /run (its socket's home) and a published console user; the client runs as that user.
unshare --mount --net --pid --fork --propagation private sh -eu -c '
  root=$1
  mount -n -t tmpfs -o mode=0755 tmpfs /run
  mount -n -t proc proc /proc
  mkdir -p /run/systemd/seats
  printf "ACTIVE_UID=4242\n" > /run/systemd/seats/seat0
  "$root/usr/sbin/tavik-usb-helper" 2>/run/daemon.log &
  i=0
  until awk "\$NF == \"/var/run/tavik-usb-helper.sock\" && \$4 == \"00010000\" { f = 1 } END { exit !f }" /proc/net/unix; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat /run/daemon.log >&2; echo "no socket" >&2; exit 1; }
    sleep 0.1
  done
  setpriv --reuid=4242 --regid=4242 --clear-groups "$root/usr/bin/tavik-client" list >/run/list.json
  grep -q "\"protocol\": 3" /run/list.json || { cat /run/list.json >&2; exit 1; }
  if "$root/usr/bin/tavik-client" list >/dev/null 2>&1; then echo "root was served" >&2; exit 1; fi
  grep -q "development build without a Team ID" /run/daemon.log || { cat /run/daemon.log >&2; exit 1; }
' sh "$root" || fail "the installed daemon did not start or answer"

# 5. Removed again: its files go.
dpkg --root="$root" --log=/dev/null --force-script-chrootless -P tavik-usb-helper >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -P failed"; }
[ ! -e "$root/usr/sbin/tavik-usb-helper" ] || fail "the daemon is still there after purge"
# 6. Under a real systemd, where systemd-nspawn can boot one.
status=0
"$(dirname "$0")/test-under-systemd.sh" "$deb" "$(cd "$(dirname "$0")/.." && pwd)" || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || fail "under a real systemd, see above"
echo "package test: $(basename "$deb") builds, installs, verifies, answers and purges"
