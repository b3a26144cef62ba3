#!/usr/bin/env bash
# Keeps the C++ sources in one form: every tracked C++ file as clang-format 14 writes it
# (.clang-format), and no line past 120 columns (clang-format leaves long literals and
# comments alone). Fails naming each file, with the fix to run.
# usage: check_format.sh [SOURCE_ROOT]   (default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2
# One version: another formats some constructs otherwise and the check would flip between them.
fmt=${CLANG_FORMAT:-clang-format-14}
command -v "$fmt" >/dev/null || { echo "check_format: $fmt not found (scripts/setup.sh installs it)" >&2; exit 2; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
else
  mapfile -t files < <(find . -path ./build\* -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) -print)
fi
status=0
unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 40 "$fmt" --dry-run 2>&1 |
              sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
for f in $unformatted; do
  echo "check_format: $f is not formatted: $fmt -i $f" >&2
  status=1
done
long=$(awk 'length($0) > 120 { print FILENAME ":" FNR ": " length($0) " columns" }' "${files[@]}")
if [ -n "$long" ]; then
  sed 's/^/check_format: /' <<<"$long" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "check_format: ${#files[@]} files formatted, none past 120 columns"
exit "$status"
