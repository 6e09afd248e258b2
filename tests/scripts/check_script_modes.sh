#!/usr/bin/env bash
# Every file under scripts/ is executable, both in git's index (the mode a
# fresh clone gets) and on disk, and every scripts/NAME the README names is
# one of them.
# usage: check_script_modes.sh SOURCE_DIR
set -euo pipefail
root="$1"
bad=0
complain() { echo "FAIL: $*" >&2; bad=1; }

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while read -r mode _ _ path; do
    [ "$mode" = 100755 ] || complain "$path is mode $mode in git (git update-index --chmod=+x $path)"
  done < <(git -C "$root" ls-files -s -- scripts)
fi
while IFS= read -r path; do
  complain "$path is not executable on disk"
done < <(cd "$root" && find scripts -type f ! -perm -u+x)

while IFS= read -r named; do
  [ -f "$root/$named" ] && [ -x "$root/$named" ] ||
    complain "README.md names $named, which is not an executable file"
done < <(grep -oP '(?<![\w/.-])scripts/[\w.-]*\w' "$root/README.md" | sort -u)

[ $bad -eq 0 ] && echo "scripts ok"
exit $bad
