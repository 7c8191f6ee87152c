#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing.
set -eu
packages="cmake ninja-build g++ pkg-config libasio-dev nlohmann-json3-dev libsystemd-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 socat qemu-system-x86
  liburing-dev umockdev libumockdev-dev clang libclang-rt-14-dev
  linux-image-amd64 busybox-static cpio dpkg-dev fakeroot systemd attr
  dnsmasq-base nftables"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing (run as root, or install them)" >&2
  exit 1
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
