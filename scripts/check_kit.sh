#!/usr/bin/env bash
# Keeps the helper kit the one way in: capstone handles, PCRE2 patterns, insertion-ordered
# maps and LEB128 readers live in support/, and every deliverable uses those. Fails, naming
# each place, when one of them is opened or defined anew outside support/.
# usage: check_kit.sh [SOURCE_ROOT]   (default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
src="$root/src/pellam/service/vorrel"
[ -d "$src/support" ] || { echo "check_kit: no source tree under $root" >&2; exit 2; }

# what it looks for, then why it belongs in support/
checks=(
  '\bcs_open[[:space:]]*\('
  "opens a capstone handle: use support::Capstone (support/capstone.h)"
  '\bpcre2_compile(_8)?[[:space:]]*\('
  "compiles a PCRE2 pattern: use support::Regex (support/regex.h)"
  '^[[:space:]]*(template[[:space:]]*<[^>]*>[[:space:]]*)?(class|struct)[[:space:]]+[A-Za-z_]*(Ordered[A-Za-z_]*(Map|Dict)|NamedList)[[:space:]]*(\{|:|$)'
  "defines an insertion-ordered map: use support::InsertionOrderedMap (support/ordered_map.h)"
  '^[[:space:]]*(inline[[:space:]]+|static[[:space:]]+)*(u?int64_t|uint32_t|size_t|auto|bool|void)[[:space:]]+[A-Za-z_]*([us]?leb(128)?|LEB128?)[A-Za-z_]*[[:space:]]*\('
  "reads LEB128 numbers: use support::ByteCursor (support/byte_cursor.h)"
)

status=0
for ((i = 0; i < ${#checks[@]}; i += 2)); do
  hits=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.cc' --include='*.hpp' \
           --exclude-dir=support "${checks[i]}" "$src" 2>/dev/null)
  if [ -n "$hits" ]; then
    while IFS=: read -r file line _; do
      echo "check_kit: ${file#"$root"/}:$line ${checks[i + 1]}" >&2
    done <<<"$hits"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check_kit: the kit is the one way in"
exit "$status"
