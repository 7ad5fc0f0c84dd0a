#!/bin/sh
# Names every test that CTest did not run to its end, and why, from the
# JUnit files that `ctest --output-junit` wrote:
#
#   scripts/skipped-cases.sh [--expected FILE] JUNIT...
#
# One line a test: "SKIPPED: <test>: <why>", the why being the message
# GoogleTest printed for GTEST_SKIP (the lines between "...: Skipped" and
# "[  SKIPPED ]"), or else the test's last line of output (a script that
# exits 77, say). A test that CTest does not run because it is disabled is
# a skip too: a DISABLED_ case, registered under its name without DISABLED_.
# With --expected, a skip whose test matches no pattern of
# FILE (lines "<shell pattern> <why it is expected>"; # starts a comment)
# is marked "(unexpected)", and the script exits 1 when there is one.
set -eu

expected=
if [ "${1:-}" = --expected ]; then
  expected=$2
  shift 2
  [ -r "$expected" ] || { echo "$0: cannot read $expected" >&2; exit 2; }
fi
[ $# -ge 1 ] || { echo "usage: $0 [--expected FILE] JUNIT..." >&2; exit 2; }

skipped=$(awk '
function unescape(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "'\''", text); gsub(/&amp;/, "\\&", text)
  return text
}
function flush(   why, i, reading) {
  if (name == "" || !notrun) return
  if (disabled) { print name "\tdisabled: not run (a DISABLED_ case, or its DISABLED property)"; return }
  why = ""
  reading = 0
  for (i = 1; i <= lines; ++i) {
    if (reading && line[i] ~ /^\[  SKIPPED \]/) break
    if (reading && line[i] != "") why = why (why == "" ? "" : " ") line[i]
    if (line[i] ~ /: Skipped$/) reading = 1
  }
  if (why == "")
    for (i = lines; i >= 1; --i)
      if (line[i] != "") { why = line[i]; break }
  if (why == "") why = "(no output)"
  print name "\t" why
}
/<testcase / {
  name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); name = unescape(name)
  notrun = $0 ~ /status="(notrun|disabled)"/
  disabled = $0 ~ /status="disabled"/
  lines = 0; out = 0
}
/<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
out {
  text = $0
  if (text ~ /<\/system-out>/) { sub(/<\/system-out>.*/, "", text); out = 0 }
  line[++lines] = unescape(text)
}
/<\/testcase>/ { flush(); name = "" }
' "$@")

# expected_because NAME: the reason FILE gives for NAME's skip, or nothing.
expected_because() {
  while read -r pattern reason; do
    case $pattern in '' | '#'*) continue ;; esac
    # shellcheck disable=SC2254 # the pattern is a pattern
    case $1 in $pattern) echo "${reason:-listed}"; return ;; esac
  done <"$expected"
}

[ -n "$skipped" ] || exit 0
tab=$(printf '\t')
# The lines go out as they are made; the names of unexpected skips come back on 3.
exec 4>&1
unexpected=$(printf '%s\n' "$skipped" | while IFS=$tab read -r name why; do
  mark=
  if [ -n "$expected" ]; then
    because=$(expected_because "$name")
    if [ -n "$because" ]; then
      mark=" (expected: $because)"
    else
      mark=" (unexpected)"
      echo "$name" >&3
    fi
  fi
  echo "SKIPPED$mark: $name: $why"
done 3>&1 1>&4)
if [ -n "$unexpected" ]; then
  echo "FAILED: skips that $expected does not list:" >&2
  printf '  %s\n' "$unexpected" | sed 's/^ *//; s/^/  /' >&2
  exit 1
fi
