#!/usr/bin/env bash
# A fuzz target's replay program fails on a path that is not there, naming it,
# and feeds nothing, not even the inputs named before it; given only inputs
# that exist it replays them. A file whose read fails (its own memory file
# reads an unmapped address first, whoever runs it) fails the replay, naming
# it, and is not fed as a shorter input.
set -euo pipefail
replay="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

: >"$work/empty"
"$replay" "$work/empty" >"$work/log" 2>&1 || { cat "$work/log"; fail "an empty input was not replayed"; }

for args in "$work/gone" "$work/empty $work/gone"; do
  status=0
  # shellcheck disable=SC2086
  "$replay" $args >"$work/log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/log"; fail "replaying '$args' ended with status $status, not 1"; }
  grep -q "$work/gone" "$work/log" || { cat "$work/log"; fail "replaying '$args' does not name the missing path"; }
  if grep -q "bytes)" "$work/log"; then cat "$work/log"; fail "replaying '$args' fed an input"; fi
done
status=0
"$replay" /proc/self/mem >"$work/log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/log"; fail "replaying a file whose read fails ended with status $status, not 1"; }
grep -q "^cannot replay /proc/self/mem: it cannot be read$" "$work/log" ||
  { cat "$work/log"; fail "replaying a file whose read fails does not say it cannot be read"; }
if grep -q "bytes)" "$work/log"; then cat "$work/log"; fail "a file whose read fails was fed"; fi
echo "a replay fails on a missing path or a file it cannot read, naming it, and feeds nothing"
