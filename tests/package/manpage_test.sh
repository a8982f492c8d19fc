#!/usr/bin/env bash
# The manual page as man shows it, made from README.md the way the package
# makes it: every command has a place of its own beyond its usage line, links
# read once, and the reference is named where the package installs it.
# Usage: manpage_test.sh <source folder> <version>
set -uo pipefail
export LC_ALL=C.UTF-8
src=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

bash "$src/packaging/manpage.sh" "$src/README.md" "$src/packaging/tapeloom.1.in" \
  "$src/packaging/changelog" "$version" "$work/tapeloom.1" || exit 1
MANWIDTH=200 man --warnings -E UTF-8 -l "$work/tapeloom.1" 2>"$work/man.err" | col -b >"$work/man.txt"
[ -s "$work/man.err" ] && fail "man warns: $(head -c 600 "$work/man.err")"

# The usage names each command once; a page that says no more of one leaves it out.
for command in agent batch verify doctor version help; do
  n=$(grep -o "tapeloom $command\b" "$work/man.txt" | wc -l)
  [ "$n" -ge 2 ] || fail "tapeloom $command is named only in the usage"
done
grep -qx 'RECORDING MANY SCENARIOS' "$work/man.txt" || fail "no section for batch"
grep -qx 'FIRST RECORDING ON LINUX' "$work/man.txt" || fail "no section for a first recording"
grep -q 'version | --version' "$work/man.txt" || fail "--version is not in the usage"
if grep -q 'docs/reference.md (docs/reference.md)' "$work/man.txt"; then
  fail "a link named by its target is written twice"
fi
# The page names the reference where the package puts it: FILES holds the path,
# and the package installs the file into the documentation folder, docs/.
sed -n '/^FILES$/,/^SEE ALSO$/p' "$work/man.txt" | grep -q '^ *\/usr\/share\/doc\/tapeloom\/docs\/reference\.md$' ||
  fail "FILES does not name /usr/share/doc/tapeloom/docs/reference.md"
grep -q 'install(FILES docs/reference.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)' "$src/cmake/Packaging.cmake" ||
  fail "the package no longer installs docs/reference.md as the page says"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "manpage: all cases passed"
