#!/usr/bin/env bash
# Keeps the helper kit the one way in: capstone handles, PCRE2 patterns, insertion-ordered
# maps, LEB128 readers and the path and text helpers live in support/, and every deliverable
# uses those. Fails, naming
# each place, when one of them is opened or defined anew outside support/.
# usage: check_kit.sh [SOURCE_ROOT]   (default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
src="$root/src/pellam/service/vorrel"
[ -d "$src/support" ] || { echo "check_kit: no source tree under $root" >&2; exit 2; }

# Local path and text helpers: a function of one of the kit's names over a string, defined
# here with a body that does not hand straight on to the kit (an owning adapter may).
path_names='dirname|dirname_of|dir_name|basename|basename_of|base_name|base_name_of_file|file_name_of|last_component|join_path|path_join|normpath|abspath|abs_normpath|expanduser|isabs'
text_names='lower|to_lower|upper|to_upper|strip|lstrip|rstrip|str_strip|trim|trim_ws|split|split_lines|splitlines|split_words|split_fields|split_on|universal_lines|starts_with|ends_with|startswith|endswith'
helper() {
  echo '^[[:space:]]*((static|inline|constexpr)[[:space:]]+)*[A-Za-z_:<>,]+[[:space:]&*]+('"$1"')[[:space:]]*\([[:space:]]*(const[[:space:]]+)?std::(string|string_view)\b[^;]*\{'
}

# what it looks for, what excuses a line (empty: nothing), then why it belongs in support/
checks=(
  '\bcs_open[[:space:]]*\('
  ''
  "opens a capstone handle: use support::Capstone (support/capstone.h)"
  '\bpcre2_compile(_8)?[[:space:]]*\('
  ''
  "compiles a PCRE2 pattern: use support::Regex (support/regex.h)"
  '^[[:space:]]*(template[[:space:]]*<[^>]*>[[:space:]]*)?(class|struct)[[:space:]]+[A-Za-z_]*(Ordered[A-Za-z_]*(Map|Dict)|NamedList)[[:space:]]*(\{|:|$)'
  ''
  "defines an insertion-ordered map: use support::InsertionOrderedMap (support/ordered_map.h)"
  '^[[:space:]]*(inline[[:space:]]+|static[[:space:]]+)*(u?int64_t|uint32_t|size_t|auto|bool|void)[[:space:]]+[A-Za-z_]*([us]?leb(128)?|LEB128?)[A-Za-z_]*[[:space:]]*\('
  ''
  "reads LEB128 numbers: use support::ByteCursor (support/byte_cursor.h)"
  "$(helper "$path_names")"
  'support::'
  "defines a path helper: use support::posixpath or support::file_name_of (support/posixpath.h)"
  '(rfind|find_last_of)[[:space:]]*\([[:space:]]*['"'"'"]/[^)]*\)[^;]*\+[[:space:]]*1\b'
  ''
  "takes the name after the last \"/\" by hand: use support::posixpath::basename (support/posixpath.h)"
  "$(helper "$text_names")"
  'support::'
  "defines a text helper: use support/text.h (Python's str methods)"
)

# The hits (file:line:text) whose line or the next one does not match the excuse: a body
# that hands on to the kit starts there.
excused() {
  while IFS=: read -r file line _; do
    sed -n "${line},$((line + 1))p" "$file" | grep -qE "$1" || echo "$file:$line:"
  done
}

status=0
for ((i = 0; i < ${#checks[@]}; i += 3)); do
  hits=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.cc' --include='*.hpp' \
           --exclude-dir=support "${checks[i]}" "$src" 2>/dev/null)
  [ -n "$hits" ] && [ -n "${checks[i + 1]}" ] && hits=$(excused "${checks[i + 1]}" <<<"$hits")
  if [ -n "$hits" ]; then
    while IFS=: read -r file line _; do
      echo "check_kit: ${file#"$root"/}:$line ${checks[i + 2]}" >&2
    done <<<"$hits"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check_kit: the kit is the one way in"
exit "$status"
