#!/usr/bin/env bash
# scripts/bootstrap against stand-ins for dpkg-query, apt-get and id: silent
# when every package is there; otherwise it names what it installs, says it
# takes a few minutes and lets apt's progress through; openssl and the CJK
# font the editor looks for at run time are on its list.
set -euo pipefail
bootstrap="$1"
fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT

cat >"$fake/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg="${!#}"
if [ "${FAKE_ALL_INSTALLED:-0}" = 1 ] || { [ "$pkg" != openssl ] && [ "$pkg" != zenity ] && [ "$pkg" != fonts-wqy-microhei ]; }; then
  echo "install ok installed"
else
  echo "deinstall ok config-files"
fi
STUB
cat >"$fake/apt-get" <<'STUB'
#!/usr/bin/env bash
case "$*" in
  *update*) echo "Reading package lists..." ;;
  *install*) for a in "$@"; do case "$a" in -*|install) ;; *) echo "Setting up $a ..." ;; esac; done ;;
esac
STUB
printf '#!/bin/sh\necho 0\n' >"$fake/id"
chmod +x "$fake"/*

fail() { echo "FAIL: $*"; exit 1; }

quiet="$(FAKE_ALL_INSTALLED=1 PATH="$fake:$PATH" "$bootstrap" 2>&1)"
[ -z "$quiet" ] || fail "output although everything is installed: $quiet"

out="$(PATH="$fake:$PATH" "$bootstrap" 2>&1)"
grep -q "installing 3 Debian package(s): fonts-wqy-microhei zenity openssl" <<<"$out" || fail "does not say what it installs: $out"
grep -q "a few minutes" <<<"$out" || fail "does not say it takes a few minutes: $out"
grep -q "Reading package lists" <<<"$out" || fail "hides apt's progress: $out"
grep -q "Setting up openssl" <<<"$out" || fail "hides apt's progress: $out"
echo "bootstrap: ok"
