#!/bin/sh
# Control agent of the test VM, run in the host's root (chroot) by the guest's init. It reads one
# command per line from the virtio port "tavik.ctl": an id, a time limit in seconds and a shell
# command. It runs the command with standard input from /dev/null and answers with the output
# (standard output and error), then a line "@@ID STATUS". A command that outlives its limit is
# killed (status 124 or 137).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
port=""
for p in /sys/class/virtio-ports/*; do
  [ "$(cat "$p/name" 2>/dev/null)" = tavik.ctl ] && port=/dev/${p##*/}
done
if [ -z "$port" ]; then
  echo "vm: no control port" >/dev/console
  exit 1
fi
# The host may connect again after a disconnect (reads then end): open the port anew each time.
while :; do
  exec 3<>"$port"
  printf '@@ready %s\n' "$(cut -d' ' -f1 /proc/uptime)" >&3
  while IFS= read -r line <&3; do
    id=${line%% *}
    rest=${line#* }
    limit=${rest%% *}
    cmd=${rest#* }
    out=$(timeout -k 2 "$limit" sh -c "$cmd" 2>&1 </dev/null)
    status=$?
    printf '%s\n@@%s %d\n' "$out" "$id" "$status" >&3
  done
  exec 3>&-
  sleep 0.2
done
