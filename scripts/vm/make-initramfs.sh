#!/bin/sh
# Makes the test VM's initramfs: busybox as init, the kernel modules the guest needs (each after
# the modules it depends on) and the start-up script that mounts the host's root. Uncompressed,
# so that the kernel unpacks it at once even under TCG.
# usage: make-initramfs.sh KERNEL_VERSION OUTPUT
set -eu
[ $# -eq 2 ] || { echo "usage: $0 KERNEL_VERSION OUTPUT" >&2; exit 2; }
kver=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
moddir=/lib/modules/$kver
busybox=$(command -v busybox) || { echo "busybox is missing (Debian busybox-static)" >&2; exit 1; }
[ -f "$moddir/modules.dep" ] || { echo "no modules for kernel $kver in $moddir" >&2; exit 1; }

# virtio and 9p for the host's root and the control port; xHCI and usbhid for the devices.
wanted="virtio_pci virtio_console 9pnet_virtio 9p xhci-pci usbhid hid-generic"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/etc" "$work/dev" "$work/proc" "$work/sys" "$work/newroot" "$work/modules"
cp "$busybox" "$work/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$work/bin/$applet"
done
ln -s bin/busybox "$work/init"
cp "$here/guest-rc" "$work/etc/rc"
chmod 755 "$work/etc/rc"
# busybox init runs the start-up script, then the control agent in the host's root; it stays
# pid 1 and reaps every orphan, so a process that exits in the guest is gone, not a zombie.
cat > "$work/etc/inittab" <<INITTAB
::sysinit:/etc/rc
::once:/bin/chroot /newroot /bin/sh $here/agent.sh
INITTAB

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
