#!/bin/bash
# The man pages name every setting the daemon reads and every op the client takes.
# - settings: the names with the prefix TAVIK_ that code under src/ hands to getenv, given there
#   as the literal ("TAVIK_X") or as a constant defined as one (kSetting = "TAVIK_X"); each must
#   be a tag of the ENVIRONMENT section of tavik-usb-helper(8).
# - ops: the list of knownOps() in tools/client_request.cc; each must stand on a macro line of the
#   OPS section of tavik-client(1).
# Lists what is missing and exits 1.
#   scripts/check-man-pages.sh [MANDIR]   (default: packaging/man)
#   scripts/check-man-pages.sh --self-test   (the check finds a setting and an op taken out)
set -u
cd "$(dirname "$0")/.."

if [ "${1:-}" = --self-test ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  cp packaging/man/*.[18] "$dir/"
  sed -i '/TAVIK_KEEP_ON_STOP/d' "$dir/tavik-usb-helper.8"
  sed -i '/^\.B devices$/d' "$dir/tavik-client.1"
  out=$("$0" "$dir" 2>&1) && { echo "self-test: the check passed pages with gaps" >&2; exit 1; }
  for name in TAVIK_KEEP_ON_STOP devices; do
    grep -q "$name" <<<"$out" || { echo "self-test: $name not reported: $out" >&2; exit 1; }
  done
  # And the pages as they are pass.
  exec "$0"
fi
man=${1:-packaging/man}

# The settings: getenv's literal names, and the constants that getenv is given.
sources=$(find src -name '*.cc' -o -name '*.h' | grep -v '_test\.cc$')
settings=$(
  # shellcheck disable=SC2086 # one word per file
  {
    grep -ohE 'getenv\("TAVIK_[A-Z0-9_]+"\)' $sources | grep -oE 'TAVIK_[A-Z0-9_]+'
    for constant in $(grep -ohE 'getenv\([A-Za-z_][A-Za-z0-9_:]*\)' $sources |
      sed -E 's/getenv\(([A-Za-z0-9_:]*::)?([A-Za-z0-9_]+)\)/\2/' | sort -u); do
      grep -ohE "\b$constant = \"TAVIK_[A-Z0-9_]+\"" $sources | grep -oE 'TAVIK_[A-Z0-9_]+'
    done
  } | sort -u
)
ops=$(sed -n '/knownOps() {/,/};/p' tools/client_request.cc | grep -oE '"[A-Za-z.]+"' | tr -d '"')
[ -n "$settings" ] || { echo "check-man-pages: found no setting in src/" >&2; exit 1; }
[ -n "$ops" ] || { echo "check-man-pages: found no op in tools/client_request.cc" >&2; exit 1; }

# The lines of one section (.SH NAME up to the next .SH) of a page.
section() { sed -n "/^\.SH $2\$/,/^\.SH /p" "$1"; }

missing=$(
  environment=$(section "$man/tavik-usb-helper.8" ENVIRONMENT | grep -E '^\.B')
  for name in $settings; do
    grep -qE "(^\.BR? |\\\\fB)$name([^A-Z0-9_]|$)" <<<"$environment" ||
      echo "tavik-usb-helper.8, ENVIRONMENT: $name"
  done
  opsSection=$(section "$man/tavik-client.1" OPS | grep -E '^\.')
  for op in $ops; do
    grep -qE "^\.[A-Z]+ (.*[ |\"])?$op([ |\"]|$)" <<<"$opsSection" ||
      echo "tavik-client.1, OPS: $op"
  done
)
if [ -n "$missing" ]; then
  echo "check-man-pages: not in the man pages:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "check-man-pages: $(wc -w <<<"$settings") settings and $(wc -w <<<"$ops") ops documented"
