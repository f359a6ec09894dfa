#!/usr/bin/env bash
# bench_editor_first_frame: a body whose 60 clips and 60 bones are named in
# Japanese costs the editor's first frames only the few glyphs it adds to the
# font atlas and the pages of the CJK font they are read from, against the same
# body named in Latin letters.
set -euo pipefail
bench="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$bench" >"$work/log" 2>&1 || { cat "$work/log"; fail "the runs did not complete"; }
line="$(grep '^japanese adds' "$work/log")" || { cat "$work/log"; fail "figures missing"; }
resident="$(sed -n 's/^japanese adds *\([-+0-9.]*\) MiB resident.*/\1/p' <<<"$line")"
private="$(sed -n 's/.*MiB resident, \([-+0-9.]*\) MiB of it private.*/\1/p' <<<"$line")"
[ -n "$resident" ] && [ -n "$private" ] || { cat "$work/log"; fail "figures missing: $line"; }
if [ -n "${VTR_SANITIZED:-}" ]; then
  # The sanitizer's shadow memory grows with every page the program touches:
  # the runs completed, their memory figures say nothing.
  echo "both runs completed; memory not judged in a sanitizer build ($resident MiB resident added)"
  exit 0
fi
awk -v r="$resident" -v p="$private" 'BEGIN { exit !(r <= 16 && p <= 8) }' ||
  { cat "$work/log"; fail "the Japanese names added $resident MiB resident, $private MiB private"; }
echo "Japanese names add $resident MiB resident, $private MiB of it private"
