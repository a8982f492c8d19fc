#!/usr/bin/env bash
# Writes tapeloom(1) from packaging/tapeloom.1.in, filling in the README's sections,
# so that the manual says what the README says without a second copy to keep up.
# The version and date are those of the changelog's latest entry, which must be
# the project's version: a release without an entry is stopped here.
# Usage: manpage.sh <README.md> <tapeloom.1.in> <changelog> <project version> <output>
set -euo pipefail
export LC_ALL=C
if [ $# -ne 5 ]; then
  echo "usage: manpage.sh <README.md> <tapeloom.1.in> <changelog> <version> <output>" >&2
  exit 2
fi
readme=$1 template=$2 changelog=$3 version=$4 output=$5

entry_version=$(sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$changelog")
if [ "$entry_version" != "$version" ]; then
  echo "manpage.sh: the latest entry of $changelog is for version '$entry_version'," \
    "the project is at $version: add an entry for it" >&2
  exit 1
fi
stamp=$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)
date=$(date -u -d "$stamp" +%Y-%m-%d) || {
  echo "manpage.sh: no date in the trailer line of $changelog's latest entry" >&2
  exit 1
}

trap 'rm -f "$output.tmp"' EXIT

# The README is Markdown as this project writes it: paragraphs, indented code
# blocks, pipe tables, bullet and numbered lists, `code`, **bold** and links.
# Anything else comes out as plain text, never as a roff request.
awk -v readme="$readme" -v version="$version" -v date="$date" '
function fail(msg) {
  print "manpage.sh: " msg > "/dev/stderr"
  failed = 1
  exit 1
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# Backslashes first, so that the escapes added later stay escapes.
function escape(s) {
  gsub(/\\/, "\\e", s)
  return s
}

# A hyphen in a command or option is a minus sign, so that it can be copied
# from the page into a shell.
function minus(s) {
  gsub(/-/, "\\-", s)
  return s
}

# Code as the text shows it: minus signs, and a place to break the line after
# each comma, or a long JSON example overflows the page.
function code(s) {
  s = minus(s)
  gsub(/,/, ",\\:", s)
  return s
}

function inline(s,    out, inner, part) {
  s = escape(s)
  out = ""
  while (match(s, /\*\*[^*]+\*\*/)) {
    inner = substr(s, RSTART + 2, RLENGTH - 4)
    gsub(/`/, "", inner)
    out = out substr(s, 1, RSTART - 1) "\\fB" inner "\\fR"
    s = substr(s, RSTART + RLENGTH)
  }
  s = out s
  out = ""
  while (match(s, /`[^`]+`/)) {
    inner = substr(s, RSTART + 1, RLENGTH - 2)
    out = out substr(s, 1, RSTART - 1) "\\fB" code(inner) "\\fR"
    s = substr(s, RSTART + RLENGTH)
  }
  s = out s
  out = ""
  # A picture is named as a link is: the page cannot show it.
  gsub(/!\[/, "[", s)
  # A link named by its own target is that name once.
  while (match(s, /\[[^]]+\]\([^)]+\)/)) {
    inner = substr(s, RSTART + 1, RLENGTH - 2)
    split(inner, part, /\]\(/)
    inner = part[1] == part[2] ? part[1] : part[1] " (" part[2] ")"
    out = out substr(s, 1, RSTART - 1) inner
    s = substr(s, RSTART + RLENGTH)
  }
  return out s
}

# Text lines as roff takes them: none starts with a request character or a space.
function emit_text(s,    n, parts, i, line) {
  n = split(s, parts, "\n")
  for (i = 1; i <= n; i++) {
    line = trim(parts[i])
    if (line == "") continue
    if (line ~ /^[.\047]/) line = "\\&" line
    print line
  }
}

function paragraph_break() {
  if (!first_block) print ".PP"
  first_block = 0
}

function emit_code(from, to,    i, line) {
  paragraph_break()
  print ".RS 4"
  print ".nf"
  for (i = from; i <= to; i++) {
    line = L[i]
    sub(/^    /, "", line)
    line = minus(escape(line))
    if (line ~ /^[.\047]/) line = "\\&" line
    print line
  }
  print ".fi"
  print ".RE"
}

# A cell may hold a pipe written as \|, as GitHub tables do.
function cells(row, out,    n, i) {
  sub(/^[ \t]*\|/, "", row)
  sub(/\|[ \t]*$/, "", row)
  gsub(/\\\|/, "\001", row)
  n = split(row, out, "|")
  for (i = 1; i <= n; i++) {
    gsub(/\001/, "|", out[i])
    out[i] = trim(out[i])
  }
  return n
}

# A row per definition: the first column as the tag, the middle ones as
# "Header: value", the last as the text.
function emit_table(from, to,    nh, head, i, n, c, j, facts) {
  paragraph_break()
  nh = cells(L[from], head)
  for (i = from + 1; i <= to; i++) {
    if (L[i] ~ /^[ \t]*\|[-:| \t]+\|[ \t]*$/) continue
    n = cells(L[i], c)
    if (n != nh) fail("README table row with " n " cells under a header of " nh ": " L[i])
    print ".TP"
    emit_text(inline(c[1]))
    facts = ""
    for (j = 2; j < n; j++) facts = facts (j > 2 ? "; " : "") head[j] ": " c[j]
    if (facts != "") {
      emit_text(inline(facts))
      print ".br"
    }
    emit_text(inline(c[n]))
  }
}

function emit_section(title,    n, line, found, i, j, text, mark) {
  n = 0
  found = 0
  while ((getline line < readme) > 0) {
    if (title == "" && line ~ /^# /) { found = 1; continue }
    if (line ~ /^## /) {
      if (found) break
      if (line == "## " title) { found = 1; continue }
    }
    if (found) L[++n] = line
  }
  close(readme)
  if (!found) fail("no section \"" title "\" in " readme)

  first_block = 1
  i = 1
  while (i <= n) {
    if (L[i] ~ /^[ \t]*$/) { i++; continue }
    if (L[i] ~ /^    /) {
      # An indented code block runs over blank lines to the last indented line.
      j = i
      while (j + 1 <= n && (L[j + 1] ~ /^    / || L[j + 1] ~ /^[ \t]*$/)) j++
      while (L[j] ~ /^[ \t]*$/) j--
      emit_code(i, j)
      i = j + 1
      continue
    }
    if (L[i] ~ /^\|/) {
      j = i
      while (j + 1 <= n && L[j + 1] ~ /^\|/) j++
      emit_table(i, j)
      i = j + 1
      continue
    }
    if (L[i] ~ /^(- |[0-9]+\. )/) {
      mark = L[i]
      if (mark ~ /^- /) { mark = "\\(bu 2"; sub(/^- /, "", L[i]) }
      else { sub(/ .*/, "", mark); mark = mark " 4"; sub(/^[0-9]+\. /, "", L[i]) }
      text = L[i]
      j = i
      while (j + 1 <= n && L[j + 1] ~ /^  +[^ ]/ && L[j + 1] !~ /^      /) text = text "\n" L[++j]
      print ".IP " mark
      first_block = 0
      emit_text(inline(text))
      i = j + 1
      continue
    }
    text = L[i]
    j = i
    while (j + 1 <= n && L[j + 1] !~ /^[ \t]*$/ && L[j + 1] !~ /^(\||- |[0-9]+\. )/) text = text "\n" L[++j]
    paragraph_break()
    emit_text(inline(text))
    i = j + 1
  }
}

{
  if ($0 ~ /^@README [^@]*@$/) {
    title = $0
    sub(/^@README /, "", title)
    sub(/@$/, "", title)
    emit_section(title)
    next
  }
  if ($0 == "@README@") { emit_section(""); next }
  gsub(/@VERSION@/, version)
  gsub(/@DATE@/, date)
  print
}
END { if (failed) exit 1 }
' "$template" >"$output.tmp"
mv "$output.tmp" "$output"
