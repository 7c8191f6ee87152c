#!/bin/sh
# Installs the Debian packages a purpose needs, only those missing:
#   scripts/setup.sh run     building the daemon and its tools, and running them (`make run`)
#   scripts/setup.sh test    that, and everything the test suite and the benchmarks use (`make test`;
#                            the default)
set -eu
purpose=${1:-test}

# Building: the compiler and the libraries the daemon links. The configuration step also finds
# GoogleTest and Google Benchmark (small, headers and static libraries) for every build.
build="cmake ninja-build g++ pkg-config libasio-dev nlohmann-json3-dev libsystemd-dev uuid-dev
  liburing-dev libgtest-dev libgmock-dev libbenchmark-dev libacl1-dev"
# Running: what the daemon itself runs or needs on the host.
run="dnsmasq-base nftables"
# Testing: the usbfs device model, the real-kernel VM (QEMU, Debian's kernel, a busybox
# initramfs), the fuzz and sanitizer toolchain, the package test (dpkg, systemd, and
# systemd-nspawn to boot a real systemd), and the tools the tests drive.
test="iproute2 socat umockdev libumockdev-dev clang libclang-rt-14-dev qemu-system-x86
  linux-image-amd64 busybox-static cpio iperf3 dpkg-dev fakeroot systemd systemd-container attr acl
  procps"

case $purpose in
  run) packages="$build $run" ;;
  test) packages="$build $run $test" ;;
  *) echo "usage: scripts/setup.sh [run|test]" >&2; exit 2 ;;
esac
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
