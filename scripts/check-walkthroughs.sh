#!/bin/sh
# Runs the README's walk-throughs exactly as written, in private namespaces
# (scripts/try-in-namespaces.sh), and checks that each step did what the README says.
#   sudo scripts/check-walkthroughs.sh
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tavik-walkthroughs-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The first sh block after each walk-through heading, as it stands.
for title in "Walk-through: USB with the simulated host" "Walk-through: vmnet with QEMU" \
  "Walk-through: a VM with a network, as yourself" "Walk-through: a VM bridged onto a NIC" \
  "Walk-through: a VM in one QEMU option"; do
  awk -v t="## $title" '
    $0 == t { inside = 1; next }
    inside && /^```sh$/ { copying = 1; next }
    copying && /^```$/ { exit }
    copying { print }
  ' README.md
done >"$work/walkthroughs.sh"
[ -s "$work/walkthroughs.sh" ] || { echo "check-walkthroughs: no walk-throughs in README.md" >&2; exit 1; }
# Then: whatever the walk-throughs started must have ended with them. The shell is the namespace's
# first process, whose end would kill the rest unseen, so it looks before it ends.
cat >>"$work/walkthroughs.sh" <<'EOF'
sleep 1
for p in /proc/[0-9]*; do
  [ "${p#/proc/}" = $$ ] || echo "check-walkthroughs: left running: ${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
done
EOF

scripts/try-in-namespaces.sh bash -x "$work/walkthroughs.sh" >"$work/out" 2>&1 || true

status=0
for expected in \
  '"location": 337641472' \
  'tavik-usb-helper: 1452:591:KB0001 captured; in effect after' \
  'tavik-usb-helper: 1452:591:KB0001 terminated; waiting for it to come back' \
  'interfaces held (re-capture)' \
  'handed off (0 interfaces)' \
  '"error": "capture owned by live engine"' \
  'tavik-client: refused: the daemon serves only the user logged in at the console' \
  '"socket": "/var/run/tavik-vmnet/' \
  'engine connected (shared)' \
  '"connected": true' \
  '"stopped": 1' \
  'session ended (stopped by the core)' \
  'vmnet shared network: 192.168.64.0/24 on tavik0 with DHCP, DNS and NAT' \
  'lease ip=192.168.64.' \
  '64 bytes from 10.99.0.2' \
  'written to stdout' \
  'masquerade' \
  'bridged interface started on uplink0' \
  'lease ip=10.99.0.' \
  'handed over (mtu 1500) to pid' \
  '"socket": null' \
  'session ended (its engine exited)' \
  'no session device left'; do
  if ! grep -qF -- "$expected" "$work/out"; then
    echo "check-walkthroughs: missing: $expected" >&2
    status=1
  fi
done
# Each daemon stopped cleanly at its kill, and nothing of the walk-throughs outlived them.
[ "$(grep -c 'tavik-usb-helper: stopped (' "$work/out")" -ge 3 ] ||
  { echo "check-walkthroughs: a daemon did not stop cleanly" >&2; status=1; }
if grep -q '^check-walkthroughs: left running: ' "$work/out"; then
  grep '^check-walkthroughs: left running: ' "$work/out" >&2
  status=1
fi
# The unplugged keyboard was listed as lost.
grep -A1 '"lost": \[$' "$work/out" | grep -qF '"1452:591:KB0001"' ||
  { echo "check-walkthroughs: the unplugged keyboard was not lost" >&2; status=1; }
# The guest sent frames through the session: "fromGuest" counted above 0 at least once.
grep -Eq '"fromGuest": [1-9]' "$work/out" || { echo "check-walkthroughs: no frame from the guest" >&2; status=1; }
if [ $status -ne 0 ]; then
  cat "$work/out" >&2
else
  echo "check-walkthroughs: every walk-through ran as written"
fi
exit $status
