#!/usr/bin/env bash
# bench_editor_memory with one frame per second: three renders of the female
# sample body in one editor leave it at most 50 MiB larger after the third
# than after the first.
set -euo pipefail
bench="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

export LIBGL_ALWAYS_SOFTWARE=1
"$bench" "$work/out" 1 >"$work/log" 2>&1 || { cat "$work/log"; fail "the three renders did not run"; }
growth="$(sed -n 's/^growth render 1 -> 3 *\(-\{0,1\}[0-9]*\) MiB.*/\1/p' "$work/log")"
[ -n "$growth" ] || { cat "$work/log"; fail "no growth figure"; }
[ "$growth" -le 50 ] || { cat "$work/log"; fail "the editor grew by $growth MiB from the first render to the third"; }
echo "three renders in one editor: growth $growth MiB from the first to the third"
