#!/bin/sh
# Every file the documents name is in the repository. Looked at: README.md, docs/*.md and the
# README.md of each folder; named are the paths under the repository's own folders (src/...,
# tools/..., .ci/...) and the backticked file names (`usbfs_host.cc`). A path is found from the
# top or from the document's folder; a bare name anywhere in the tree; `*` matches as in the shell.
# Names in capitals (NAME, PID) stand for others and are left alone. Lists what is missing.
#   scripts/check-doc-paths.sh
set -u
cd "$(dirname "$0")/.."

folders='src|tools|tests|bench|docs|scripts|fuzz|packaging|\.ci'
missing=$(
  for doc in README.md docs/*.md */README.md; do
    [ -f "$doc" ] || continue
    dir=$(dirname "$doc")
    {
      grep -oE "(^|[^A-Za-z0-9_./-])($folders)/[A-Za-z0-9_./*-]*" "$doc" | sed -E 's#^[^a-z.]##'
      grep -oE '`[A-Za-z0-9_.*-]+\.(cc|h|md|sh|json|txt|dict|in)`' "$doc" | tr -d '`'
    } | sed -E 's#[.,:;]+$##' | grep -vE '[A-Z]{3,}' | sort -u | while read -r name; do
      case "$name" in
        */*)
          # shellcheck disable=SC2086 # the name's `*` is a pattern
          found=$(ls -d $name "$dir"/$name 2>/dev/null | head -n 1)
          ;;
        *)
          found=$(find . -path ./build -prune -o -path ./.git -prune -o -name "$name" -print |
            head -n 1)
          ;;
      esac
      [ -n "$found" ] || echo "$doc: $name"
    done
  done
)
if [ -n "$missing" ]; then
  echo "check-doc-paths: named but not in the repository:" >&2
  echo "$missing" >&2
  exit 1
fi
