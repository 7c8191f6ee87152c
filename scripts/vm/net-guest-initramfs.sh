#!/bin/sh
# Makes the network test guest's initramfs: busybox, the virtio network driver (each module after
# the modules it depends on) and an init that answers shell commands on the console: a small
# Linux guest that asks for its address by DHCP as a VM's user would (busybox udhcpc).
# Uncompressed, so that the kernel unpacks it at once even under TCG.
# usage: net-guest-initramfs.sh KERNEL_VERSION OUTPUT
set -eu
[ $# -eq 2 ] || { echo "usage: $0 KERNEL_VERSION OUTPUT" >&2; exit 2; }
kver=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
moddir=/lib/modules/$kver
busybox=$(command -v busybox) || { echo "busybox is missing (Debian busybox-static)" >&2; exit 1; }
[ -f "$moddir/modules.dep" ] || { echo "no modules for kernel $kver in $moddir" >&2; exit 1; }

wanted="virtio_pci virtio_net"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/etc" "$work/dev" "$work/proc" "$work/sys" "$work/tmp" "$work/modules"
cp "$busybox" "$work/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$work/bin/$applet"
done
cp "$here/net-guest-init" "$work/init"
cp "$here/net-guest-dhcp" "$work/etc/dhcp"
chmod 755 "$work/init" "$work/etc/dhcp"

# modules.dep lists a module's dependencies with the most basic last: load them in reverse.
: > "$work/modules/order"
for name in $wanted; do
  line=$(grep -E "/$name\.ko:" "$moddir/modules.dep") || { echo "module $name not found" >&2; exit 1; }
  path=${line%%:*}
  deps=${line#*:}
  reversed=""
  for d in $deps; do reversed="$d $reversed"; done
  for m in $reversed $path; do
    base=${m##*/}
    grep -qx "$base" "$work/modules/order" && continue
    cp "$moddir/$m" "$work/modules/$base"
    echo "$base" >> "$work/modules/order"
  done
done

(cd "$work" && find . | cpio -o -H newc --quiet) > "$out.tmp"
mv "$out.tmp" "$out"
