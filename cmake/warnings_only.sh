#!/bin/sh
# A fuzz build runs only its fuzz targets and the generators they need, so
# every other target (tests, benchmarks, the programs) is compiled there for
# clang's warnings alone and never linked: CMake starts each of their compile
# and link commands through this script (compile: COMMAND... or link:
# COMMAND...). A compile checks the source (-fsyntax-only, the same flags and
# warnings as errors, no code) and leaves an empty object file in place of
# code (a precompiled header is compiled in full); a link leaves an empty
# output in place of the program or library.
# Both keep the build incremental without linking the instrumented code.
set -eu
mode="$1"
shift
output=""
previous=""
for argument in "$@"; do
  [ "$previous" = "-o" ] && output="$argument"
  previous="$argument"
done
case "$mode" in
  # A precompiled header is compiled as it is: the files checked for warnings
  # read it.
  compile) case "$output" in
      *.pch | *.gch) exec "$@" ;;
      *) "$@" -fsyntax-only ;;
    esac ;;
  link) ;;
  *) echo "warnings_only.sh: unknown mode '$mode' (compile or link)" >&2; exit 2 ;;
esac
if [ -z "$output" ]; then
  echo "warnings_only.sh: no -o in: $*" >&2
  exit 2
fi
: >"$output"
