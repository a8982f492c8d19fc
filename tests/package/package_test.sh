#!/usr/bin/env bash
# The two downloads as a user gets them: what the Debian package declares and
# holds, what the zip holds, and that the programs inside both start and answer.
# Usage: package_test.sh [dist folder]; without one, scripts/package makes dist/.
set -uo pipefail
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/../.." || exit 1
root=$(pwd)

if [ $# -gt 0 ]; then
  dist=$(cd "$1" && pwd) || exit 1
else
  scripts/package || exit 1
  dist=$root/dist
fi

version=$(sed -n 's/^project(tapeloom VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
deb=tapeloom_${version}_amd64.deb
zip=tapeloom-${version}-windows-x86_64.zip
version_line='{"ok":true,"result":{"version":"'$version'"}}'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# same <what> <got> <want>
same() {
  [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}

# Package names in a Depends-style field, without versions, sorted.
names() {
  tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' | grep -v '^$' | sort | tr '\n' ' '
}

# answers <what> <program...>: `version` gives exactly the version line, and
# `doctor` one JSON line whose envelope is ok (the checks inside depend on the
# machine, and so does its exit status).
answers() {
  local what=$1
  shift
  "$@" version >"$work/out" 2>"$work/err" </dev/null
  same "$what version status" "$?" 0
  same "$what version" "$(cat "$work/out")" "$version_line"
  same "$what version lines" "$(wc -l <"$work/out")" 1
  same "$what version stderr" "$(cat "$work/err")" ""

  "$@" doctor >"$work/out" 2>/dev/null </dev/null
  local status=$?
  [ "$status" = 0 ] || [ "$status" = 1 ] || fail "$what doctor: exit status $status"
  same "$what doctor lines" "$(wc -l <"$work/out")" 1
  jq -e '.ok == true and (.result.checks | length > 0)' "$work/out" >/dev/null ||
    fail "$what doctor: $(head -c 600 "$work/out")"
}

same "dist holds" "$(ls "$dist" | sort | tr '\n' ' ')" "$(printf '%s\n' "$deb" "$zip" | sort | tr '\n' ' ')"

# --- the Debian package ------------------------------------------------------
field() { dpkg-deb --field "$dist/$deb" "$1"; }
if dpkg-deb --info "$dist/$deb" >"$work/info"; then
  same "Package" "$(field Package)" tapeloom
  same "Version" "$(field Version)" "$version"
  same "Architecture" "$(field Architecture)" amd64
  # The C++ runtime and yaml-cpp are linked in, so the C library is the only
  # shared library dpkg-shlibdeps may find.
  same "Depends" "$(field Depends | names)" "ffmpeg libc6 xterm "
  same "Recommends" "$(field Recommends | names)" "fonts-dejavu-core fonts-symbola libx11-6 libxinerama1 libxrandr2 "
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"

  # Exactly these files: nothing of the tests or stand-ins comes along.
  dpkg-deb --contents "$dist/$deb" >"$work/contents"
  awk '$1 !~ /^d/ {print $NF}' "$work/contents" | sort >"$work/files"
  {
    echo ./usr/bin/tapeloom
    echo ./usr/share/doc/tapeloom/README.md
    echo ./usr/share/doc/tapeloom/copyright
    for s in scenarios/*.md; do echo "./usr/share/doc/tapeloom/examples/${s#scenarios/}"; done
  } | sort >"$work/want"
  diff "$work/want" "$work/files" >&2 || fail "$deb: files differ (< wanted, > found)"
  grep -q '^-rwxr-xr-x root/root .* \./usr/bin/tapeloom$' "$work/contents" ||
    fail "$deb: /usr/bin/tapeloom is not an executable owned by root"

  dpkg-deb -x "$dist/$deb" "$work/deb" || fail "$deb: does not unpack"
  cmp -s "$work/deb/usr/share/doc/tapeloom/examples/linux-demo.md" scenarios/linux-demo.md ||
    fail "$deb: examples differ from scenarios/"
  grep -q "^Copyright: .*The tapeloom authors$" "$work/deb/usr/share/doc/tapeloom/copyright" ||
    fail "$deb: copyright names no authors"
  answers deb "$work/deb/usr/bin/tapeloom"
else
  fail "$deb: dpkg-deb cannot read it"
fi

# --- the Windows zip ------------------------------------------------------------
if unzip -q "$dist/$zip" -d "$work/zip"; then
  (cd "$work/zip" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
  {
    printf '%s\n' tapeloom.exe README.md LICENSE
    ls scenarios/*.md
  } | sort >"$work/want"
  diff "$work/want" "$work/files" >&2 || fail "$zip: files differ (< wanted, > found)"
  cmp -s "$work/zip/LICENSE" LICENSE || fail "$zip: LICENSE differs"
  cmp -s "$work/zip/README.md" README.md || fail "$zip: README.md differs"
  # A new Wine prefix announces itself on stderr once.
  cmake/wine-run wineboot -i >/dev/null 2>&1 || true
  answers zip cmake/wine-run "$work/zip/tapeloom.exe"
else
  fail "$zip: does not unzip"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package: all checks passed"
