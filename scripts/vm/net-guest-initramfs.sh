#!/bin/sh
# Makes the network test guest's initramfs: busybox, the virtio network driver (each module after
# the modules it depends on) and an init that answers shell commands on the console: a small
# Linux guest that asks for its address by DHCP as a VM's user would (busybox udhcpc).
# Uncompressed, so that the kernel unpacks it at once even under TCG. Each PROGRAM named after
# the output (a host path, e.g. /usr/bin/iperf3) goes into the guest's /bin with the shared
# libraries and the loader it needs, at their host paths.
# usage: net-guest-initramfs.sh KERNEL_VERSION OUTPUT [PROGRAM...]
set -eu
[ $# -ge 2 ] || { echo "usage: $0 KERNEL_VERSION OUTPUT [PROGRAM...]" >&2; exit 2; }
kver=$1
out=$2
shift 2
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

for program in "$@"; do
  [ -x "$program" ] || { echo "$program is missing" >&2; exit 1; }
  cp "$program" "$work/bin/"
  # ldd prints "name => /path (address)" for a library and "/path (address)" for the loader.
  for lib in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    mkdir -p "$work$(dirname "$lib")"
    cp -L "$lib" "$work$lib"
  done
done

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
