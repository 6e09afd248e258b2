#!/usr/bin/env bash
# Renders the man page with every groff warning on (any warning fails), checks
# that it has the usual sections, and that its OPTIONS section names every
# option that `imagewright --help` lists.
# usage: check_man_page.sh IMAGEWRIGHT MAN_PAGE
set -euo pipefail
tool="$1"
page="$2"
fail=0

warnings="$(groff -man -ww -z -Tutf8 "$page" 2>&1)"
if [ -n "$warnings" ]; then
  echo "groff warnings:"; echo "$warnings"; fail=1
fi

text="$(MANWIDTH=80 groff -man -Tascii -P-c -P-b -P-u "$page")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || { echo "missing section: $section"; fail=1; }
done
grep -q SOURCE_DATE_EPOCH <<<"$text" || { echo "ENVIRONMENT lacks SOURCE_DATE_EPOCH"; fail=1; }

# The OPTIONS section runs from its heading to the next unindented line.
options="$(awk '/^OPTIONS$/ {on=1; next} on && /^[^ ]/ {exit} on' <<<"$text")"
# Every option the usage text lists: the long names and the short flags.
help="$("$tool" --help)"
listed="$(grep -oE '(^|[][ ,{|])--?[A-Za-z][A-Za-z_-]*' <<<"$help" | sed 's/^[][ ,{|]//' | sort -u)"
[ -n "$listed" ] || { echo "no options found in --help"; exit 1; }
count=0
for opt in $listed; do
  count=$((count + 1))
  # whole option only: -c must not match inside --create
  grep -qE "(^|[ ,])${opt}([ ,]|$)" <<<"$options" || { echo "not in OPTIONS: $opt"; fail=1; }
done
[ $fail -eq 0 ] && echo "man page renders cleanly and names all $count options of --help"
exit $fail
