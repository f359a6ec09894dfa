#!/usr/bin/env bash
# bench_editor_memory with one frame per second: three renders of the female
# sample body in one editor leave it within 50 MiB of its size after the
# first, and what the renders freed is given back, not kept.
set -euo pipefail
bench="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$bench" "$work/out" 1 >"$work/log" 2>&1 || { cat "$work/log"; fail "the three renders did not run"; }
figure() { sed -n "s/^$1 *\(-\{0,1\}[0-9]*\) MiB.*/\1/p" "$work/log"; }
growth="$(figure 'growth render 1 -> 3')"
kept="$(figure 'freed but kept')"
[ -n "$growth" ] && [ -n "$kept" ] || { cat "$work/log"; fail "figures missing"; }
if [ -n "${VTR_SANITIZED:-}" ]; then
  # The sanitizer's allocator holds freed blocks in quarantine and its shadow
  # memory is resident too: the renders ran, their figures say nothing.
  echo "three renders in one editor ran; memory not judged in a sanitizer build (growth $growth MiB)"
  exit 0
fi
[ "${growth#-}" -le 50 ] || { cat "$work/log"; fail "the editor changed by $growth MiB from the first render to the third"; }
[ "$kept" -le 20 ] || { cat "$work/log"; fail "the editor kept $kept MiB of freed memory after the renders"; }
echo "three renders in one editor: growth $growth MiB from the first to the third, $kept MiB freed but kept"
