#!/usr/bin/env bash
# bench_render_bench on a body 4 m tall, which the default framing (2.6 m)
# would cut: the set-up fits the framing so no cell reaches its edge, and at
# 1 fps there is no lower frame rate to fit the memory growth against. An
# animated body at 3 fps fits it over 3, 2 and 1 fps: the heap held with the
# atlases done grows per view by at least the cell PNGs the render keeps and
# by no more than its records beside them. Both figures are taken where
# nothing moves, on the worker's own thread, so the verdict does not depend on
# how the threads were scheduled; the peaks, sampled on a timer, are printed
# but not judged. The worker builds no more pass images than the display
# takes, as in the editor. A missing model is named in the error and leaves no
# project behind.
# Usage: render_bench_test.sh BENCH ANIMATED_BODY
set -euo pipefail
bench="$1"
animated="$2"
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

"$bench" "$work/tall.obj" 32x64 1 male "$work/out" >"$work/log" 2>&1 || { cat "$work/log"; fail "the tall body did not render"; }
grep -q "^framing  *[4-9]\.[0-9]* m tall" "$work/log" || { cat "$work/log"; fail "framing not fitted to 4 m"; }
grep -q "^cells reaching the edge  *0 of 60$" "$work/log" || { cat "$work/log"; fail "views are cut off"; }
grep -q "^memory growth per view  *(no whole frame rate below 1 fps" "$work/log" ||
  { cat "$work/log"; fail "the memory growth at 1 fps was fitted against another rate"; }
# The render is started as the editor starts one: the worker builds a pass
# image only once the display took the last, so at most one waits unseen
# when the render ends.
read -r built taken < <(sed -n 's/^pass images  *\([0-9]*\) built, \([0-9]*\) taken by the display$/\1 \2/p' "$work/log") || true
[ -n "${built:-}" ] && [ -n "${taken:-}" ] || { cat "$work/log"; fail "no count of pass images printed"; }
[ "$built" -ge 1 ] && [ "$built" -le $((taken + 1)) ] ||
  { cat "$work/log"; fail "the worker built $built pass images where the display took $taken"; }

"$bench" "$animated" 8x8 3 male "$work/animated" >"$work/log" 2>&1 || { cat "$work/log"; fail "the animated body did not render"; }
growth="$(grep "^memory growth per view" "$work/log")" || { cat "$work/log"; fail "no memory growth printed"; }
case "$growth" in
  *"(fit of 3 fps, "*" views; 2 fps, "*" views; 1 fps, "*" views;"*) ;;
  *) cat "$work/log"; fail "the memory growth is not a fit over 3, 2 and 1 fps" ;;
esac
if [[ "$growth" == *"heap not measured"* ]]; then
  # A sanitizer's allocator keeps glibc's count at zero: only the fit's form is checked.
  fitted="no heap figures in this build"
else
  # The heap's KiB per view held with the atlases done, and the kept
  # PNGs' KiB per view. Every further view keeps its four PNGs, and beside
  # them its files' paths and digests and its entries in the descriptor (a
  # few KiB).
  read -r held kept < <(echo "$growth" |
    sed -n 's/^memory growth per view *heap held with the atlases done \(-\{0,1\}[0-9.]*\) KiB;.*kept PNGs \([0-9.]*\) KiB.*/\1 \2/p')
  [ -n "${held:-}" ] && [ -n "${kept:-}" ] || { cat "$work/log"; fail "the memory growth figures are missing"; }
  awk -v kept="$kept" 'BEGIN { exit !(kept > 0 && kept < 1024) }' ||
    { cat "$work/log"; fail "the kept PNGs count $kept KiB per view, no count of cell files"; }
  awk -v kib="$held" -v kept="$kept" 'BEGIN { exit !(kib >= kept) }' ||
    { cat "$work/log"; fail "the heap grows by $held KiB per further view, less than the $kept KiB of PNGs each keeps"; }
  awk -v kib="$held" -v kept="$kept" 'BEGIN { exit !(kib <= kept + 16) }' ||
    { cat "$work/log"; fail "the heap grows by $held KiB per further view, far beyond the $kept KiB of PNGs"; }
  fitted="the growth of $held KiB per view"
fi

if "$bench" "$work/gone.obj" 4x4 1 male "$work/none" >"$work/log" 2>&1; then fail "a missing model rendered"; fi
grep -q "gone.obj" "$work/log" || { cat "$work/log"; fail "the error does not name the model"; }
[ ! -e "$work/none" ] || fail "a failed set-up left $work/none behind"
mkdir "$work/empty"
"$bench" "$work/gone.obj" 4x4 1 male "$work/empty" >/dev/null 2>&1 || true
[ -z "$(ls -A "$work/empty")" ] || fail "a failed set-up left files in an empty folder"
echo "render bench frames a tall body whole, fits $fitted over three rates and cleans up after a missing model"
