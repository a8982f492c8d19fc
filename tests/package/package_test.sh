#!/usr/bin/env bash
# The two downloads as a user gets them: what the Debian package declares and
# holds, what lintian says of it, what the zip holds, the notices both carry,
# and that the programs inside both start and answer: tapeloom, and beside it
# tapeloom-helper, which a run's hooks need.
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

# holds <what> <file> <text file>: the file holds the text file's text whole.
holds() {
  [[ "$(cat "$2")" == *"$(cat "$3")"* ]] || fail "$1: $(basename "$2") lacks the text of $3"
}

# Runs of white space as one space, so that text compares however it was laid out.
squeeze() { tr -s ' \t' '  '; }

# answers <what> <program...>: `version` gives exactly the version line, and
# `doctor` one JSON line with its report, whose envelope and exit status agree
# with it (the checks inside depend on the machine).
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
  jq -e --argjson passed "$([ "$status" = 0 ] && echo true || echo false)" \
    '.ok == $passed and .result.ok == $passed and (.result.checks | length > 0)' "$work/out" >/dev/null ||
    fail "$what doctor: $(head -c 600 "$work/out")"
}

# helper_runs <what> <log as the program names it> <program...>: tapeloom-helper
# appends a hook's input to the events log as one stamped line, and says
# nothing on standard output.
helper_runs() {
  local what=$1 log=$2
  shift 2
  rm -f "$work/events.log"
  printf '{"hook_event_name":"Stop",\r\n"n":1}\n' | "$@" event "$log" >"$work/out" 2>"$work/err"
  same "$what helper status" "$?" 0
  same "$what helper stdout" "$(cat "$work/out")" ""
  grep -Eqx '[0-9]{13} \{"hook_event_name":"Stop","n":1\}' "$work/events.log" ||
    fail "$what helper: events log [$(cat "$work/events.log" 2>&1)], stderr $(head -c 600 "$work/err")"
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
  same "Recommends" "$(field Recommends | names)" "fonts-dejavu-core fonts-symbola libx11-6 libxinerama1 libxrandr2 libxtst6 xvfb "
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] ||
    fail "Maintainer is not \"Name <address>\": $(field Maintainer)"

  # Exactly these files: nothing of the tests or stand-ins comes along.
  dpkg-deb --contents "$dist/$deb" >"$work/contents"
  awk '$1 !~ /^d/ {print $NF}' "$work/contents" | sort >"$work/files"
  {
    echo ./usr/bin/tapeloom
    echo ./usr/bin/tapeloom-helper
    echo ./usr/share/doc/tapeloom/README.md
    echo ./usr/share/doc/tapeloom/THIRD-PARTY-NOTICES.txt
    echo ./usr/share/doc/tapeloom/changelog.gz
    echo ./usr/share/doc/tapeloom/docs/reference.md
    echo ./usr/share/doc/tapeloom/copyright
    echo ./usr/share/man/man1/tapeloom.1.gz
    echo ./usr/share/man/man1/tapeloom-helper.1.gz
    for s in scenarios/linux-*.md; do echo "./usr/share/doc/tapeloom/examples/${s#scenarios/}"; done
  } | sort >"$work/want"
  diff "$work/want" "$work/files" >&2 || fail "$deb: files differ (< wanted, > found)"
  for program in tapeloom tapeloom-helper; do
    grep -q "^-rwxr-xr-x root/root .* \./usr/bin/$program\$" "$work/contents" ||
      fail "$deb: /usr/bin/$program is not an executable owned by root"
  done

  dpkg-deb -x "$dist/$deb" "$work/deb" || fail "$deb: does not unpack"
  cmp -s "$work/deb/usr/share/doc/tapeloom/examples/linux-demo.md" scenarios/linux-demo.md ||
    fail "$deb: examples differ from scenarios/"
  doc=$work/deb/usr/share/doc/tapeloom
  grep -q "^Copyright: .*The tapeloom authors$" "$doc/copyright" ||
    fail "$deb: copyright names no authors"

  # What the release build compiles in, no more: yaml-cpp from its source
  # tree, nlohmann-json's headers and GCC's runtime, each with its notice in
  # the notices file and a paragraph in the copyright file.
  notices=$doc/THIRD-PARTY-NOTICES.txt
  holds "$deb" "$notices" third_party/src/yaml-cpp/LICENSE
  holds "$deb" "$notices" third_party/src/nlohmann-json/LICENSE.MIT
  grep -q '^GCC RUNTIME LIBRARY EXCEPTION$' "$notices" || fail "$deb: notices without GCC's runtime"
  grep -q 'mingw-w64' "$notices" && fail "$deb: notices name mingw-w64, which only the Windows build links"
  same "$deb: copyright's third-party paragraphs" \
    "$(sed -n 's/^Files: //p' "$doc/copyright" | tr '\n' ' ')" \
    "* third_party/src/yaml-cpp/* third_party/src/nlohmann-json/* gcc/libstdc++-v3/* gcc/libgcc/* gcc/libstdc++-v3/src/c++17/fast_float/* "
  grep -q 'THIRD-PARTY-NOTICES.txt' "$doc/copyright" || fail "$deb: copyright does not point to the notices"

  # A changelog dpkg reads, for this version, signed by the maintainer.
  if gzip -t "$doc/changelog.gz"; then
    zcat "$doc/changelog.gz" >"$work/changelog"
    same "changelog version" "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" "$version"
    same "changelog maintainer" "$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)" "$(field Maintainer)"
  else
    fail "$deb: changelog.gz is not gzip"
  fi

  # The manual page: read by man without a warning, for this version, and
  # every command line of the usage text is in it as the usage has it.
  man_page=$work/deb/usr/share/man/man1/tapeloom.1.gz
  MANWIDTH=200 man --warnings -E UTF-8 -l "$man_page" 2>"$work/man.err" | col -b | squeeze >"$work/man.txt"
  [ -s "$work/man.err" ] && fail "man warns about tapeloom.1: $(head -c 600 "$work/man.err")"
  grep -q '^NAME$' "$work/man.txt" || fail "tapeloom.1 has no NAME section"
  grep -q "tapeloom $version" "$work/man.txt" || fail "tapeloom.1 does not say version $version"
  MANWIDTH=200 man --warnings -E UTF-8 -l "$work/deb/usr/share/man/man1/tapeloom-helper.1.gz" \
    2>"$work/man.err" | col -b | squeeze >"$work/helper-man.txt"
  [ -s "$work/man.err" ] && fail "man warns about tapeloom-helper.1: $(head -c 600 "$work/man.err")"
  grep -q "tapeloom $version" "$work/helper-man.txt" || fail "tapeloom-helper.1 does not say version $version"
  "$work/deb/usr/bin/tapeloom" 2>"$work/usage" >/dev/null </dev/null
  sed -n 's/^  \(tapeloom [^ ].*\)$/\1/p' "$work/usage" | sed 's/   *.*//' | squeeze >"$work/usage.lines"
  [ -s "$work/usage.lines" ] || fail "no command lines in the usage text: $(head -c 600 "$work/usage")"
  while IFS= read -r line; do
    grep -qF -- "$line" "$work/man.txt" || fail "tapeloom.1 lacks the usage line: $line"
  done <"$work/usage.lines"
  # Every file the page names is in the package, where the page says.
  while IFS= read -r named; do
    [ -e "$work/deb$named" ] || fail "tapeloom.1 names $named, which the package does not hold"
  done < <(sed -n '/^FILES$/,/^SEE ALSO$/p' "$work/man.txt" | grep -o '/usr/[^ ]*')

  # Debian's own checks of a package: no error and no warning.
  if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$dist/$deb" >"$work/lintian" 2>&1 ||
      fail "lintian: $(grep -v 'root privileges' "$work/lintian")"
  else
    fail "lintian is not installed (scripts/deps installs it)"
  fi

  answers deb "$work/deb/usr/bin/tapeloom"
  helper_runs deb "$work/events.log" "$work/deb/usr/bin/tapeloom-helper"
else
  fail "$deb: dpkg-deb cannot read it"
fi

# --- the Windows zip ------------------------------------------------------------
if unzip -q "$dist/$zip" -d "$work/zip"; then
  (cd "$work/zip" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
  {
    printf '%s\n' tapeloom.exe tapeloom-helper.exe README.md LICENSE THIRD-PARTY-NOTICES.txt docs/reference.md
    ls scenarios/*.md | grep -v '^scenarios/linux-'
  } | sort >"$work/want"
  diff "$work/want" "$work/files" >&2 || fail "$zip: files differ (< wanted, > found)"
  cmp -s "$work/zip/LICENSE" LICENSE || fail "$zip: LICENSE differs"
  cmp -s "$work/zip/README.md" README.md || fail "$zip: README.md differs"
  cmp -s "$work/zip/docs/reference.md" docs/reference.md || fail "$zip: docs/reference.md differs"
  # tapeloom.exe is linked fully static: yaml-cpp, nlohmann-json, GCC's runtime
  # and mingw-w64's runtime (its C additions and winpthreads) are all in it.
  notices=$work/zip/THIRD-PARTY-NOTICES.txt
  holds "$zip" "$notices" third_party/src/yaml-cpp/LICENSE
  holds "$zip" "$notices" third_party/src/nlohmann-json/LICENSE.MIT
  holds "$zip" "$notices" packaging/notices/gcc-runtime.txt
  holds "$zip" "$notices" packaging/notices/mingw-w64-runtime.txt
  # A new Wine prefix announces itself on stderr once.
  cmake/wine-run wineboot -i >/dev/null 2>&1 || true
  answers zip cmake/wine-run "$work/zip/tapeloom.exe"
  # Wine shows the Unix root as drive Z:.
  helper_runs zip "Z:$work/events.log" cmake/wine-run "$work/zip/tapeloom-helper.exe"
else
  fail "$zip: does not unzip"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package: all checks passed"
