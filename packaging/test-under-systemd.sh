#!/bin/sh
# The package under a real systemd: the host's own root under a throw-away overlay, booted by
# systemd-nspawn in a container with a network of its own. dpkg installs the package there with
# its maintainer scripts, and the units run as they would on a host: socket activation, the
# sandbox, the headless group setting, a vmnet session and a USB capture (simulated host), the
# shared network's DHCP and DNS service with a guest's lease, the sandbox's rating, an
# upgrade that leaves the daemon running, a clean stop, and the purge. Nothing on the host changes.
# Needs root and systemd-nspawn (systemd-container); exits 77 (skipped) without them.
#   packaging/test-under-systemd.sh DEB SOURCE_DIR
set -eu
deb=$1
src=$2
# The exposure systemd-analyze security gives the unit; a higher one fails (packaging/README.md).
max_exposure=3.0

if [ "${TAVIK_SYSTEMD_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "under systemd: skipped, needs root" >&2; exit 77; }
  command -v systemd-nspawn >/dev/null ||
    { echo "under systemd: skipped, no systemd-nspawn (systemd-container)" >&2; exit 77; }
  # A mount namespace of its own: the overlay and its tmpfs go with it.
  TAVIK_SYSTEMD_TEST_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

fail() { echo "under systemd: $*" >&2; exit 1; }
w=$(mktemp -d /tmp/tavik-systemd-test-XXXXXX)
mount -t tmpfs -o mode=0700 tmpfs "$w"
mkdir "$w/upper" "$w/work" "$w/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/work" "$w/root"
root=$w/root
# A build host's policy-rc.d may forbid starting services on install; a real host has none.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/srv/tavik-test"  # /tmp is the container's own tmpfs
cp "$deb" "$root/srv/tavik-test/tavik-usb-helper.deb"
cp "$src/docs/examples/usb-keyboard.json" "$root/srv/tavik-test/usb-keyboard.json"

systemd-nspawn -D "$root" --private-network --register=no --keep-unit -q -b --console=pipe \
  --capability=all </dev/null >"$w/console.log" 2>&1 &
nspawn=$!
cleanup() {
  kill "$nspawn" 2>/dev/null || true  # nspawn halts the container
  i=0
  while kill -0 "$nspawn" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$nspawn" 2>/dev/null || true
  umount -l "$root" "$w" 2>/dev/null || true
  rmdir "$w" 2>/dev/null || true
}
trap cleanup EXIT

# The container's init is nspawn's child; commands run in its namespaces.
init=
i=0
while [ -z "$init" ]; do
  init=$(ps -o pid= --ppid "$nspawn" | head -n 1 | tr -d ' ')
  i=$((i + 1))
  [ $i -lt 100 ] || fail "the container did not start"
  sleep 0.1
done
inside() { nsenter -t "$init" -m -u -i -n -p -- "$@"; }
taps() { inside sh -c 'for d in /sys/class/net/*; do [ ! -e "$d/tun_flags" ] || echo "${d##*/}"; done'; }
as_user() { inside setpriv --reuid=4242 --regid=4242 --init-groups "$@"; }
i=0
until inside systemctl is-system-running >/dev/null 2>&1 || [ "$(inside systemctl is-system-running 2>/dev/null)" = degraded ]; do
  i=$((i + 1))
  [ $i -lt 300 ] || { cat "$w/console.log" >&2; fail "systemd did not finish booting"; }
  sleep 0.1
done
journal() { inside journalctl -q -u tavik-usb-helper.service -o cat; }

# The shared network's DHCP and DNS server: a service of its own that the daemon asks systemd for,
# as dnsmasq's user with only its three capabilities, bound to the shared bridge. A guest on the
# bridge (a veth in a network namespace of its own, busybox udhcpc) gets a lease with the host as
# router and DNS server, and names through the forwarder from the host's resolver (here a DNS-only
# dnsmasq on 127.0.0.2 that knows one name). Killed, also after systemd has executed itself again,
# the server is started again with the daemon's log line, and the guest gets the same address.
dhcp_unit=tavik-usb-helper-dhcp.service
dhcp_pid() { inside systemctl show -p MainPID --value $dhcp_unit; }
guest_lease() {
  inside ip netns exec tavik-guest busybox udhcpc -i tvkg1 -f -q -n -t 5 -T 1 \
    -s /srv/tavik-test/udhcpc.sh >/dev/null 2>&1 || { journal >&2; fail "the guest got no lease"; }
  cat "$root/srv/tavik-test/lease"
}
check_dhcp_service() {
  i=0
  until [ "$(inside systemctl is-active $dhcp_unit)" = active ]; do
    i=$((i + 1))
    [ $i -lt 50 ] || { journal >&2; inside systemctl status $dhcp_unit >&2; fail "$dhcp_unit is not active"; }
    sleep 0.1
  done
  p=$(dhcp_pid)
  [ "$(inside readlink /proc/$p/exe)" = /usr/sbin/dnsmasq ] || fail "$dhcp_unit does not run dnsmasq"
  inside grep -q "^0::.*/system.slice/$dhcp_unit$" /proc/$p/cgroup ||
    fail "dnsmasq is not in $dhcp_unit's cgroup: $(inside cat /proc/$p/cgroup)"
  [ "$(inside ps -o user= -p $p)" = dnsmasq ] || fail "dnsmasq runs as $(inside ps -o user= -p $p)"
  # CAP_NET_BIND_SERVICE, CAP_NET_ADMIN and CAP_NET_RAW (bits 10, 12, 13), and no other.
  inside grep -qx 'CapEff:	0000000000003400' /proc/$p/status ||
    fail "dnsmasq's capabilities: $(inside grep CapEff /proc/$p/status)"
  inside cat /proc/$p/cmdline | tr '\0' ' ' | grep -q -- "--conf-file=/dev/null .*--interface=tavik0 " ||
    fail "dnsmasq's command line: $(inside cat /proc/$p/cmdline | tr '\0' ' ')"
  [ -z "$(inside sh -c 'for q in $(pgrep -x dnsmasq); do grep "/tavik-usb-helper.service$" /proc/$q/cgroup; done')" ] ||
    fail "a dnsmasq in the daemon's own cgroup"
  [ "$(inside systemctl show -p BindsTo --value $dhcp_unit)" = tavik-usb-helper.service ] ||
    fail "$dhcp_unit is not bound to the daemon's unit"

  rm -f "$root/etc/resolv.conf"
  printf 'nameserver 127.0.0.2\n' >"$root/etc/resolv.conf"
  inside systemd-run -q --unit=tavik-test-resolver /usr/sbin/dnsmasq --keep-in-foreground \
    --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.2 \
    --address=/probe.tavik.test/10.9.8.7 --pid-file= || fail "the test's resolver did not start"
  printf '#!/bin/sh\n[ "$1" = bound ] || exit 0\nip addr add "$ip/$mask" dev "$interface"\necho "$ip router $router dns $dns" >/srv/tavik-test/lease\n' \
    >"$root/srv/tavik-test/udhcpc.sh"
  chmod 0755 "$root/srv/tavik-test/udhcpc.sh"
  # A second session with an engine of its own sees the guest's frames come through its TAP
  # device: the daemon's denial of IP traffic leaves the session's data alone.
  id2=0B3D4F61-7A8C-4E9F-A1B2-C3D4E5F60718
  as_user tavik-client --json vmnet.start id=$id2 mode=shared mac=02:00:00:00:00:02 >/dev/null ||
    { journal >&2; fail "the second session did not start"; }
  chmod 0777 "$root/srv/tavik-test"
  as_user socat -u "UNIX-CONNECT:/run/tavik-vmnet/$id2.sock" CREATE:/srv/tavik-test/engine2 &
  i=0
  until journal | grep -qF "vmnet $id2: engine connected"; do
    i=$((i + 1))
    [ $i -lt 50 ] || { journal >&2; fail "the second session's engine did not connect"; }
    sleep 0.1
  done
  inside ip netns add tavik-guest
  inside ip link add tvkg0 type veth peer name tvkg1 netns tavik-guest
  inside ip link set tvkg0 master tavik0 up
  # The first session's MAC: the server leases only to the MACs of sessions.
  inside ip netns exec tavik-guest ip link set tvkg1 address 02:00:00:00:00:01 up
  lease=$(guest_lease)
  case $lease in
    "192.168.64."*" router 192.168.64.1 dns 192.168.64.1") ;;
    *) fail "the guest's lease: $lease" ;;
  esac
  [ -s "$root/srv/tavik-test/engine2" ] || fail "the guest's frames did not reach the second session's engine"
  as_user tavik-client vmnet.stop id=$id2 >/dev/null || fail "the second session did not stop"
  names=$(inside ip netns exec tavik-guest busybox nslookup probe.tavik.test 192.168.64.1 2>&1) || true
  echo "$names" | grep -q "10.9.8.7" || { echo "$names" >&2; fail "no name through the DNS forwarder"; }

  inside kill -9 "$p"
  i=0
  until journal | grep -qF "vmnet shared network: dnsmasq ended (killed by signal 9); starting it again in 1 s" &&
    [ "$(inside systemctl is-active $dhcp_unit)" = active ] && [ "$(dhcp_pid)" != "$p" ] && [ "$(dhcp_pid)" != 0 ]; do
    i=$((i + 1))
    [ $i -lt 50 ] || { journal >&2; fail "dnsmasq was not started again with the daemon's line"; }
    sleep 0.1
  done
  # The same after systemd has executed itself again (as an upgrade of systemd does), which closes
  # the daemon's connection to it.
  inside systemctl daemon-reexec
  p=$(dhcp_pid)
  inside kill -9 "$p"
  i=0
  until [ "$(journal | grep -cF "vmnet shared network: dnsmasq ended (killed by signal 9); starting it again in 1 s")" -eq 2 ] &&
    [ "$(inside systemctl is-active $dhcp_unit)" = active ] && [ "$(dhcp_pid)" != "$p" ] && [ "$(dhcp_pid)" != 0 ]; do
    i=$((i + 1))
    [ $i -lt 50 ] || { journal >&2; fail "after systemd's re-execution, dnsmasq was not started again with the daemon's line"; }
    sleep 0.1
  done
  inside ip netns exec tavik-guest ip addr flush dev tvkg1
  again=$(guest_lease)
  [ "${again%% *}" = "${lease%% *}" ] || fail "the guest's address changed across the restart: $lease, then $again"
  echo "under systemd: the guest's lease: $lease; again after the server's restart; DNS answered through the forwarder"
  inside ip link del tvkg0
  inside ip netns del tavik-guest
  inside systemctl stop tavik-test-resolver
}
# After the daemon's stop: the server's service is gone with it, and its end at the daemon's stop
# (systemd stops it with the unit it is bound to) was not taken for a failure.
check_dhcp_service_gone() {
  if [ "$(inside systemctl is-active $dhcp_unit)" = active ]; then fail "$dhcp_unit outlived the daemon"; fi
  if journal | grep -q "systemd does not start it again"; then
    journal >&2; fail "the daemon's stop was taken for the server's end"
  fi
}

# Captures kept across restarts (TAVIK_KEEP_ON_STOP=1, set by the caller) on the simulated USB
# host, whose bus is made anew at each start from its device file: the capture stands through
# systemctl restart and through kill -9 and systemd's restart, the record applied again, and
# nothing is released on the way.
check_kept_capture() {
  key=1452:591:KB0001
  printf 'Environment=TAVIK_SIM_USB_DEVICES=/srv/tavik-test/usb-keyboard.json\n' \
    >>"$root/etc/systemd/system/tavik-usb-helper.service.d/test.conf"
  inside systemctl daemon-reload
  inside systemctl restart tavik-usb-helper.service || { journal >&2; fail "the restart with a device file failed"; }
  captured() { as_user tavik-client --json list | tr -d ' \n' | grep -qF "\"captured\":[\"$key\"]"; }
  released=$(journal | grep -cF "$key: released as the daemon stops" || true)
  as_user tavik-client --json capture vendorId=0x05ac productId=0x024f serial=KB0001 >"$w/capture.json" ||
    { cat "$w/capture.json" >&2; journal >&2; fail "the capture before the kept restart failed"; }
  captured || { journal >&2; fail "not captured before the kept restart"; }
  inside systemctl restart tavik-usb-helper.service || { journal >&2; fail "the kept restart with a capture failed"; }
  for line in "usb: keeping 1 captures for the next run" "$key: capture taken back from the last run" \
    "taken back from the last run: 1 USB captures"; do
    journal | grep -qF "$line" || { journal >&2; fail "no \"$line\" at the kept restart"; }
  done
  captured || { journal >&2; fail "not captured after the kept restart"; }
  inside sh -c 'kill -9 "$(systemctl show -p MainPID --value tavik-usb-helper.service)"'
  i=0
  until [ "$(journal | grep -cF "$key: capture taken back from the last run")" -ge 2 ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || { journal >&2; fail "systemd's restart after kill -9 did not take the capture back"; }
    sleep 0.1
  done
  captured || { journal >&2; fail "not captured after kill -9 and systemd's restart"; }
  [ "$(journal | grep -cF "$key: released as the daemon stops" || true)" = "$released" ] ||
    { journal >&2; fail "the capture was released on the way"; }
  echo "under systemd: a capture on the simulated host kept across systemctl restart and kill -9"
}
# Every other way systemd restarts the unit keeps as systemctl restart does (its job is a
# restart): try-restart, reload-or-restart, and a restart of the socket unit it requires.
check_restarts_keep() {
  for how in "try-restart tavik-usb-helper.service" "reload-or-restart tavik-usb-helper.service" \
    "restart tavik-usb-helper.socket"; do
    # The test restarts the unit more often than its start limit allows a host.
    inside systemctl reset-failed tavik-usb-helper.service
    before=$(journal | wc -l)
    inside systemctl $how || { journal >&2; fail "systemctl $how failed"; }
    i=0
    until journal | tail -n +$((before + 1)) | grep -qF "taken back from the last run: 1 vmnet sessions"; do
      i=$((i + 1))
      [ $i -lt 100 ] || { journal >&2; fail "systemctl $how took nothing back"; }
      sleep 0.1
    done
    journal | tail -n +$((before + 1)) |
      grep -qF "a restart (systemd's job: restart): keeping what runs for the next start" ||
      { journal >&2; fail "systemctl $how was not taken for a restart"; }
  done
  kill -0 "$engine" 2>/dev/null || fail "the engine's connection ended across the restarts"
  [ "$(journal | grep -c "vmnet $id: engine connected")" -eq 1 ] || { journal >&2; fail "the engine connected again"; }
  echo "under systemd: try-restart, reload-or-restart and a restart of the socket unit kept the session"
}
# With the setting, systemctl stop is still a stop: the daemon asks systemd for its unit's job
# and, a stop job, ends the session with its end line and gives the capture back, as without the
# setting; its engine's connection ends, nothing is left for systemd to close, and the next start
# takes nothing back.
check_stop_with_keep() {
  key=1452:591:KB0001
  before=$(journal | wc -l)
  since() { journal | tail -n +$((before + 1)); }
  inside systemctl stop tavik-usb-helper.service 2>/dev/null
  [ "$(inside systemctl show -p Result --value tavik-usb-helper.service)" = success ] ||
    { journal >&2; fail "the stop with the keep setting did not succeed"; }
  for line in "a stop (systemd's job: stop): ending everything, as without TAVIK_KEEP_ON_STOP" \
    "vmnet $id: session ended (daemon stopping)" "$key: released as the daemon stops" \
    "stopped (1 sessions ended, 1 devices released)"; do
    since | grep -qF "$line" || { journal >&2; fail "no \"$line\" at systemctl stop with the keep setting"; }
  done
  if since | grep -qF "keeping"; then journal >&2; fail "systemctl stop kept something"; fi
  i=0
  while [ -n "$(taps)" ] || kill -0 "$engine" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "the session's TAP device or its engine's connection outlived systemctl stop"
    sleep 0.1
  done
  before=$(journal | wc -l)
  inside systemctl reset-failed tavik-usb-helper.service
  inside systemctl start tavik-usb-helper.service || { journal >&2; fail "the start after the stop failed"; }
  if since | grep -qF "last run"; then journal >&2; fail "the start after systemctl stop found something kept"; fi
  echo "under systemd: with the keep setting, systemctl stop ended the session and released the capture"
}
# Installed with its maintainer scripts: both units enabled and running.
inside dpkg -i /srv/tavik-test/tavik-usb-helper.deb >"$w/dpkg.log" 2>&1 || { cat "$w/dpkg.log" >&2; fail "dpkg -i failed"; }
for unit in tavik-usb-helper.socket tavik-usb-helper.service; do
  [ "$(inside systemctl is-active $unit)" = active ] || { journal >&2; fail "$unit is not active after install"; }
  [ "$(inside systemctl is-enabled $unit)" = enabled ] || fail "$unit is not enabled after install"
done

# A headless host: nobody at seat0, a group of VM users served instead; the simulated USB host.
inside useradd -M -u 4242 -U vm
inside groupadd tavik-vms
inside usermod -aG tavik-vms vm
mkdir -p "$root/etc/systemd/system/tavik-usb-helper.service.d"
printf '[Service]\nEnvironment=TAVIK_CONSOLE_GROUP=tavik-vms\nEnvironment=TAVIK_SIM_USB_CONTROL=/run/tavik-usb-helper/sim.sock\n' \
  >"$root/etc/systemd/system/tavik-usb-helper.service.d/test.conf"
inside systemctl daemon-reload
inside systemctl restart tavik-usb-helper.service || { journal >&2; fail "restart failed"; }

as_user tavik-client --json list >"$w/list.json" || { journal >&2; fail "the group's member was not served"; }
# The status report has its eight keys only: the rule is in the start lines.
if grep -q '"console"' "$w/list.json"; then cat "$w/list.json" >&2; fail "the report names the rule"; fi
if inside tavik-client list >"$w/root-refused.txt" 2>&1; then fail "root was served"; fi
# The socket is systemd's: the refusal help points at the service, and never at a daemon of one's own.
grep -qF "systemctl status tavik-usb-helper" "$w/root-refused.txt" || { cat "$w/root-refused.txt" >&2; fail "the refusal help does not name the service"; }
if grep -qF -e "pid 1" -e "tavik-usb-helper &" "$w/root-refused.txt"; then cat "$w/root-refused.txt" >&2; fail "the refusal help names pid 1 or a daemon of one's own"; fi
journal | grep -q "serving the members of group tavik-vms (TAVIK_CONSOLE_GROUP), never root" ||
  { journal >&2; fail "the start lines do not name the rule"; }

# What the sandbox must still allow: a shared vmnet session (a bridge and a TAP device) and a
# USB capture.
id=6F9619FF-8B86-D011-B42D-00C04FC964FF
as_user tavik-client --json vmnet.start id=$id mode=shared mac=02:00:00:00:00:01 >"$w/start.json" ||
  { cat "$w/start.json" >&2; journal >&2; fail "vmnet.start failed under the sandbox"; }
inside ip -br link | grep -q '^tavik0' || fail "no shared bridge"
[ -n "$(taps)" ] || fail "no TAP device for the session"
# IPv6 off on the bridge and the session's TAP device, written through the sandbox; the host's
# own defaults untouched.
for dev in tavik0 $(taps); do
  [ "$(inside cat /proc/sys/net/ipv6/conf/$dev/disable_ipv6)" = 1 ] ||
    { journal >&2; fail "IPv6 is on for $dev under the sandbox"; }
done
[ "$(inside cat /proc/sys/net/ipv6/conf/default/disable_ipv6)" = 0 ] ||
  fail "the default IPv6 setting changed"
# The line comes once systemd has answered for the DHCP service, after the start's reply.
i=0
until journal | grep -q "vmnet shared network: .* with DHCP, DNS and NAT"; do
  i=$((i + 1))
  [ $i -lt 100 ] || { journal >&2; fail "the shared network is not whole under the sandbox"; }
  sleep 0.1
done
check_dhcp_service
inside tavik-usb-sim --socket /run/tavik-usb-helper/sim.sock attach /srv/tavik-test/usb-keyboard.json >/dev/null ||
  { journal >&2; fail "the simulated host did not take the keyboard"; }
as_user tavik-client --json capture vendorId=0x05ac productId=0x024f serial=KB0001 >"$w/capture.json" ||
  { cat "$w/capture.json" >&2; journal >&2; fail "capture failed under the sandbox"; }

# The sandbox's rating.
exposure=$(inside systemd-analyze security tavik-usb-helper.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for tavik-usb-helper.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no rating from systemd-analyze security"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "systemd-analyze security rates the unit $exposure, above $max_exposure"
echo "under systemd: systemd-analyze security rates the unit $exposure (at most $max_exposure)"

# An upgrade (the same package again) leaves the running daemon alone.
pid=$(inside systemctl show -p MainPID --value tavik-usb-helper.service)
inside dpkg -i /srv/tavik-test/tavik-usb-helper.deb >"$w/dpkg.log" 2>&1 || { cat "$w/dpkg.log" >&2; fail "the upgrade failed"; }
[ "$(inside systemctl show -p MainPID --value tavik-usb-helper.service)" = "$pid" ] ||
  fail "the upgrade restarted the daemon"

# A clean stop: the session ended, the keyboard given back, nothing left, a successful result.
inside systemctl stop tavik-usb-helper.service 2>/dev/null  # the socket unit stays, as it should
[ "$(inside systemctl show -p Result --value tavik-usb-helper.service)" = success ] ||
  { journal >&2; fail "the stop did not succeed"; }
for line in "stopping on SIGTERM" "vmnet $id: session ended (daemon stopping)" \
  "1452:591:KB0001: released as the daemon stops" "stopped (1 sessions ended, 1 devices released)"; do
  journal | grep -qF "$line" || { journal >&2; fail "no \"$line\" at the stop"; }
done
[ -z "$(taps)" ] || fail "a TAP device outlived the stop: $(taps)"
if inside pgrep -x dnsmasq >/dev/null; then fail "the DHCP/DNS server outlived the stop"; fi
check_dhcp_service_gone

# A restart that a running VM does not notice (TAVIK_KEEP_ON_STOP=1): an engine (socat as the
# VM user) keeps its connection across systemctl restart and across kill -9 and systemd's
# restart; the session's TAP device and counters go on.
printf 'Environment=TAVIK_KEEP_ON_STOP=1\n' >>"$root/etc/systemd/system/tavik-usb-helper.service.d/test.conf"
inside systemctl daemon-reload
inside systemctl start tavik-usb-helper.service || { journal >&2; fail "the start with the keep setting failed"; }
as_user tavik-client --json vmnet.start id=$id mode=shared mac=02:00:00:00:00:01 >"$w/start.json" ||
  { cat "$w/start.json" >&2; journal >&2; fail "vmnet.start failed with the keep setting"; }
t=$root/srv/tavik-test
chmod 0777 "$t"
mkfifo -m 0666 "$t/to-daemon"
# Ten engine frames: a length of 60, then a broadcast of a local EtherType.
printf '\000\000\000\074\377\377\377\377\377\377\002\000\000\000\000\011\210\265' >"$t/frame"
head -c 46 /dev/zero >>"$t/frame"
for n in 1 2 3 4 5 6 7 8 9 10; do cat "$t/frame"; done >"$t/ten-frames"
as_user socat "UNIX-CONNECT:/run/tavik-vmnet/$id.sock" \
  "PIPE:/srv/tavik-test/to-daemon,ignoreeof!!CREATE:/srv/tavik-test/from-daemon" &
engine=$!
from_guest() {
  as_user tavik-client --json vmnet.list | tr -d ' \n' | sed -n 's/.*"fromGuest":\([0-9]*\).*/\1/p'
}
send_ten_and_count() {
  cat "$t/ten-frames" >"$t/to-daemon"
  i=0
  until [ "$(from_guest)" = "$1" ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || { journal >&2; fail "fromGuest is $(from_guest), not $1"; }
    sleep 0.1
  done
}
send_ten_and_count 10
tap=$(taps)
inside systemctl restart tavik-usb-helper.service || { journal >&2; fail "the kept restart failed"; }
for line in "a restart (systemd's job: restart): keeping what runs for the next start" \
  "stopped, keeping 1 sessions for the next run" "taken back from the last run: 1 vmnet sessions"; do
  journal | grep -qF "$line" || { journal >&2; fail "no \"$line\" at the kept restart"; }
done
send_ten_and_count 20
# The record follows the counters within a second. The pid is the container's: it is killed
# from inside.
sleep 1.5
inside sh -c 'kill -9 "$(systemctl show -p MainPID --value tavik-usb-helper.service)"'
i=0
until [ "$(journal | grep -c 'taken back from the last run: 1 vmnet sessions')" -ge 2 ]; do
  i=$((i + 1))
  [ $i -lt 100 ] || { journal >&2; fail "systemd's restart after kill -9 took nothing back"; }
  sleep 0.1
done
send_ten_and_count 30
[ "$(taps)" = "$tap" ] || fail "the session's TAP device changed: $tap, then $(taps)"
kill -0 "$engine" 2>/dev/null || fail "the engine's connection ended"
[ "$(journal | grep -c "vmnet $id: engine connected")" -eq 1 ] || { journal >&2; fail "the engine connected again"; }
check_kept_capture
check_restarts_keep
check_stop_with_keep

# Purged: the units go. The removal stops the daemon, which with the setting is a stop too.
stops=$(journal | grep -c "a stop (systemd's job: stop): ending everything" || true)
inside dpkg -P tavik-usb-helper >"$w/dpkg.log" 2>&1 || { cat "$w/dpkg.log" >&2; fail "dpkg -P failed"; }
[ "$(journal | grep -c "a stop (systemd's job: stop): ending everything" || true)" -gt "$stops" ] ||
  { journal >&2; fail "the removal's stop was not taken for a stop"; }
if inside systemctl cat tavik-usb-helper.service >/dev/null 2>&1; then fail "the unit is still there"; fi
echo "under systemd: installed, activated, served the group, started a session, captured," \
  "rated $exposure, upgraded in place, stopped cleanly, kept a session and a capture across a" \
  "restart and a kill -9, ended them at systemctl stop with the keep setting, and purged"
