#!/bin/sh
# Runs the built daemon in the foreground, as `make run` does, and says on standard error, once
# its client socket listens, where that is and what to try next. The daemon's own lines are left
# as they are; the lines of this script begin with "make run:".
#   scripts/run-daemon.sh [BUILD_DIR]        (default build/release)
set -eu
build=${1:-build/release}
daemon=$build/src/tavik-usb-helper
tools=$build/tools
[ -x "$daemon" ] || { echo "make run: $daemon is not built (make build)" >&2; exit 1; }

uid=$(id -u)
if [ "$uid" -eq 0 ]; then
  socket=/var/run/tavik-usb-helper.sock
else
  # Only root may create the default path; an unprivileged daemon gets a socket of its own.
  socket=${TAVIK_USB_HELPER_SOCKET:-/tmp/tavik-usb-helper-$uid.sock}
  export TAVIK_USB_HELPER_SOCKET="$socket"
fi

# Listening sockets carry the accept flag (00010000) in /proc/net/unix; asking there leaves the
# daemon's one-connection-at-a-time acceptor alone.
listening() {
  awk -v p="$1" '$NF == p && $4 == "00010000" { found = 1 } END { exit !found }' /proc/net/unix
}

say() { printf 'make run: %s\n' "$@" >&2; }

announce() {
  pid=$1
  i=0
  while [ $i -lt 100 ]; do
    kill -0 "$pid" 2>/dev/null || exit 0
    if listening "$socket"; then
      say "tavik-usb-helper (pid $pid) is ready; its client socket is $socket"
      if [ "$uid" -eq 0 ]; then
        say "it serves the user logged in at the console (never root);" \
            "with nobody there, see \"When a request fails\" in README.md"
      else
        say "it serves uid $uid (you) unless another user is at the console;" \
            "in another shell: export TAVIK_USB_HELPER_SOCKET=$socket"
      fi
      if [ -n "${TAVIK_SIM_USB_CONTROL:-}" ]; then
        say "simulated USB host: $tools/tavik-usb-sim --socket $TAVIK_SIM_USB_CONTROL tree"
      fi
      say "next: $tools/tavik-client list    ($tools/tavik-client --help lists the requests)"
      if [ "$uid" -eq 0 ]; then
        say "a VM on the shared network, as the console user: qemu-system-x86_64 ..." \
            "-nic bridge,br=shared,helper=$(cd "$tools" && pwd)/tavik-net-helper"
      fi
      say "stop it with Ctrl-C: it ends its sessions and gives captured devices back first"
      exit 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  say "no socket listens at $socket after 10 s"
}

say "starting $daemon as uid $uid"
announce $$ &
exec "$daemon"
