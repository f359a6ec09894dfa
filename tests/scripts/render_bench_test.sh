#!/usr/bin/env bash
# bench_render_bench on a body 4 m tall, which the default framing (2.6 m)
# would cut: the set-up fits the framing so no cell reaches its edge. A missing
# model is named in the error and leaves no project behind.
set -euo pipefail
bench="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A box 0.4 m wide and deep, from the ground to 4 m.
{
  for y in 0 4; do
    for x in -0.2 0.2; do
      for z in -0.2 0.2; do echo "v $x $y $z"; done
    done
  done
  printf '%s\n' "f 1 3 4 2" "f 5 6 8 7" "f 1 2 6 5" "f 3 7 8 4" "f 1 5 7 3" "f 2 4 8 6"
} >"$work/tall.obj"

export LIBGL_ALWAYS_SOFTWARE=1
"$bench" "$work/tall.obj" 32x64 1 male "$work/out" >"$work/log" 2>&1 || { cat "$work/log"; fail "the tall body did not render"; }
grep -q "^framing  *[4-9]\.[0-9]* m tall" "$work/log" || { cat "$work/log"; fail "framing not fitted to 4 m"; }
grep -q "^cells reaching the edge  *0 of 60$" "$work/log" || { cat "$work/log"; fail "views are cut off"; }

if "$bench" "$work/gone.obj" 4x4 1 male "$work/none" >"$work/log" 2>&1; then fail "a missing model rendered"; fi
grep -q "gone.obj" "$work/log" || { cat "$work/log"; fail "the error does not name the model"; }
[ ! -e "$work/none" ] || fail "a failed set-up left $work/none behind"
mkdir "$work/empty"
"$bench" "$work/gone.obj" 4x4 1 male "$work/empty" >/dev/null 2>&1 || true
[ -z "$(ls -A "$work/empty")" ] || fail "a failed set-up left files in an empty folder"
echo "render bench frames a tall body whole and cleans up after a missing model"
