#!/bin/sh
# Opens a root shell (or runs COMMAND) in private namespaces where the daemon can be tried with
# its real paths and real TAP devices and bridges while nothing on the host changes:
#   mount  /run is a fresh tmpfs (so /var/run/tavik-usb-helper.sock, /var/run/tavik-vmnet and
#          the published console user live there), /sys a fresh sysfs of the new network;
#   net    only a loopback device, brought up; bridges and TAP devices made here stay here;
#   pid    everything started inside is killed when the shell or COMMAND ends.
# The console user is published the way logind does (/run/systemd/seats/seat0): uid $SUDO_UID
# when started through sudo, else 1000, or the uid given with --console-uid.
#
#   sudo scripts/try-in-namespaces.sh [--console-uid UID] [COMMAND...]
set -eu
uid=${SUDO_UID:-1000}
if [ "${1:-}" = "--console-uid" ]; then
  uid=$2
  shift 2
fi

if [ "${TAVIK_TRY_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "try-in-namespaces: needs root for its namespaces: sudo $0 $*" >&2
    exit 1
  fi
  TAVIK_TRY_INSIDE=1 exec unshare --mount --net --pid --fork --propagation private \
    -- "$0" --console-uid "$uid" "$@"
fi

# /run first: whatever the mount tools keep under /run then stays in the namespace too.
mount -n -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mount -n -t proc -o nosuid,nodev,noexec proc /proc
mount -n -t sysfs -o nosuid,nodev,noexec sysfs /sys
ip link set lo up
mkdir -p /run/systemd/seats
printf 'ACTIVE_UID=%s\nUIDS=%s\n' "$uid" "$uid" > /run/systemd/seats/seat0
export TAVIK_CONSOLE_UID="$uid"
unset TAVIK_TRY_INSIDE
echo "try-in-namespaces: private /run, /sys, network and processes; console user uid $uid;" \
  "leave with exit" >&2
if [ $# -eq 0 ]; then
  PS1='(tavik ns) # ' exec "${SHELL:-/bin/sh}" -i
fi
exec "$@"
