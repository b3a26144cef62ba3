#!/usr/bin/env bash
# Keeps the helper kit the one way in: capstone handles, PCRE2 patterns, insertion-ordered
# maps, LEB128 readers, the path and text helpers, the integer parsers, the ELF name tables
# and the Python-named error types live in support/, and every deliverable uses those.
# Fails, naming each place, when one of them is opened or defined anew outside support/.
# Comments are not read.
# usage: check_kit.sh [SOURCE_ROOT]   (default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
src="$root/src/pellam/service/vorrel"
[ -d "$src/support" ] || { echo "check_kit: no source tree under $root" >&2; exit 2; }

# Local path and text helpers: a function of one of the kit's names over a string, defined
# here with a body that does not hand straight on to the kit (an owning adapter may).
path_names='dirname|dirname_of|dir_name|basename|basename_of|base_name|base_name_of_file|file_name_of|last_component|join_path|path_join|normpath|abspath|abs_normpath|expanduser|isabs'
# A case change is named for it (lower, to_lower_ascii, ascii_upper, str_toupper, ...);
# a name that merely holds the word (lower_bound_of, upper_limit) is something else.
text_names='(to_?|str_?|make_)?(ascii_)?([Ll]ower|[Uu]pper)(case|_case|_ascii|ed)?|casefold|strip|lstrip|rstrip|str_strip|trim|trim_ws|split|split_lines|splitlines|split_words|split_fields|split_on|universal_lines|starts_with|ends_with|startswith|endswith'
# A function or a lambda of one of those names whose first parameter is a string.
helper() {
  local lead='^[[:space:]]*(\[\[[^]]*\]\][[:space:]]*)?((static|inline|constexpr|const)[[:space:]]+)*'
  local param='[[:space:]]*\([[:space:]]*(const[[:space:]]+)?std::(string|string_view)\b[^;]*\{'
  echo "$lead"'([A-Za-z_:<>,]+[[:space:]&*]+('"$1"')|auto[[:space:]]+('"$1"')[[:space:]]*=[[:space:]]*\[[^]]*\])'"$param"
}

# Python's builtin exception names: support/python_errors.h (and support::IoError for OSError)
# holds those a deliverable throws; the core's own failure is VorrelException.
py_errors='BaseException|Exception|ArithmeticError|AssertionError|AttributeError|BufferError|EOFError|FloatingPointError|ImportError|IndexError|KeyError|LookupError|MemoryError|NameError|NotImplementedError|OSError|IOError|EnvironmentError|OverflowError|RecursionError|ReferenceError|RuntimeError|StopIteration|SyntaxError|SystemError|TypeError|UnicodeError|UnicodeDecodeError|UnicodeEncodeError|ValueError|ZeroDivisionError|BlockingIOError|ChildProcessError|ConnectionError|BrokenPipeError|FileExistsError|FileNotFoundError|InterruptedError|IsADirectoryError|NotADirectoryError|PermissionError|ProcessLookupError|TimeoutError|VorrelException'
# The ELF enums support/elf_names.h names.
elf_enums='STT|STB|SHT|EM'
ints="parses an integer by hand (a C library text-to-number call): use support::python_int, python_int_u64 or plain_u64 (support/numbers.h)"
folds="parses an integer by hand (it folds a digit, a character minus '0' or a digit() call, into a running value): use support::python_int, python_int_u64 or plain_u64 (support/numbers.h)"

# A call into the kit.
hands_on='\bsupport::[A-Za-z0-9_:]+[[:space:]]*\('

# what it looks for, what excuses a hit's first statement (empty: nothing), then why it
# belongs in support/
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
  '(0x7[fF]|127|~0x80u?)[[:space:]]*\)*[[:space:]]*<<[[:space:]]*\(?[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)\b.*\b\2[[:space:]]*\+=[[:space:]]*7\b|\b([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\+=[[:space:]]*7\b.*(0x7[fF]|127|~0x80u?)[[:space:]]*\)*[[:space:]]*<<[[:space:]]*\(?[[:space:]]*\3\b|(0x7[fF]|127|~0x80u?)[[:space:]]*\)*[[:space:]]*<<[[:space:]]*\(?[[:space:]]*(7[[:space:]]*\*[[:space:]]*[A-Za-z_]|[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\*[[:space:]]*7\b)'
  ''
  "gathers 7-bit groups as LEB128 does (a 0x7f mask shifted by a count that steps by 7): use support::ByteCursor (support/byte_cursor.h)"
  "$(helper "$path_names")"
  "$hands_on"
  "defines a path helper: use support::posixpath or support::file_name_of (support/posixpath.h)"
  '(rfind|find_last_of)[[:space:]]*\([[:space:]]*['"'"'"]/[^)]*\)[^;]*\+[[:space:]]*1\b'
  ''
  "takes the name after the last \"/\" by hand: use support::posixpath::basename (support/posixpath.h)"
  "$(helper "$text_names")"
  "$hands_on"
  "defines a text helper: use support/text.h (Python's str methods)"
  '\b(strto(u?l|u?ll|[iu]max)|sto(i|l|ll|ul|ull)|ato(i|l|ll)|from_chars)[[:space:]]*\('
  ''
  "$ints"
  '\bs?scanf[[:space:]]*\([^;]*%[0-9]*(hh|h|ll|l|j|z)?[diuxXo]'
  ''
  "$ints"
  '\b([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*(=[[:space:]]*\(?\1[[:space:]]*(\*[[:space:]]*(2|8|10|16|base)[[:space:]]*\+|<<[[:space:]]*4[[:space:]]*\)?[[:space:]]*\|)|\*=[[:space:]]*(2|8|10|16|base)[[:space:]]*;.*\b\1[[:space:]]*(\+|\|)=)[^;]*('"'"'0'"'"'|\b[A-Za-z_]*digit[A-Za-z_]*[[:space:]]*\()'
  ''
  "$folds"
  "-[[:space:]]*'[aA]'[[:space:]]*\\+[[:space:]]*10\\b"
  ''
  "reads a hex digit by hand: use support::python_int or plain_u64 (support/numbers.h)"
  'return[[:space:]]+"('"$elf_enums"')_[A-Z0-9_]*"|\{[[:space:]]*[^{}",]+,[[:space:]]*"('"$elf_enums"')_[A-Z0-9_]*"[[:space:]]*\}|"('"$elf_enums"')_[A-Z0-9_]*"[[:space:]]*,[[:space:]]*"\3_'
  ''
  "spells an ELF enum's names: use support::symbol_type_name and the other tables (support/elf_names.h)"
  '\belf_strptr[[:space:]]*\(|\b(e_)?shstrndx\b|"\.(sh|dyn)?strtab"|"\.dynstr"'
  ''
  "reads an ELF string table itself: use support::ElfReader (sections(), symbols(), string_at)"
  '^[[:space:]]*(class|struct)[[:space:]]+('"$py_errors"')[[:space:]]*(final[[:space:]]*)?(:|\{|;|$)|\b(using[[:space:]]+('"$py_errors"')[[:space:]]*=|typedef\b[^;]*\b('"$py_errors"')[[:space:]]*;)'
  'support::'
  "defines a Python-named error type: use support::ValueError and the others (support/python_errors.h)"
)

# Known places: the file, the kinds of hit it may have (words of the messages, ";" between)
# and why.
allowed=(
  "pettrice/bbcfg.cpp|integer;hex digit|a label's string-literal escapes: a fixed count of digits is a character, not a number"
  "drisket/path.cpp|hex digit|a URL's %XX escapes: two digits are a byte, not a number"
  "zelvic/elf_image.cpp|string table|zelvic's image of the file it rewrites: it writes the name tables anew"
  "zelvic/zelvic.cpp|string table|finds the debug file's .strtab in that image"
  "vorrel/core/errors.h|Python-named|the core's own VorrelException"
)

# The hits (file:line:text) whose first statement does not match the excuse: with a body,
# the body's first statement (an adapter hands on to the kit there), else the declaration;
# comments are not read.
excused() {
  while IFS=: read -r file line _; do
    sed -n "${line},$((line + 3))p" "$file" | sed 's#//.*##' | tr '\n' ' ' |
      sed -E 's/^[^{;]*\{//; s/;.*//' | grep -qE "$1" || echo "$file:$line:"
  done
}

# The hits still there with the line's comment taken off.
in_code() {
  while IFS=: read -r file line text; do
    sed 's#//.*##' <<<"$text" | grep -qE -e "$1" && echo "$file:$line:$text"
  done
}

# Whether the file (relative to the deliverables) may have a hit of this message.
allowed_in() {
  local entry path kinds
  for entry in "${allowed[@]}"; do
    IFS='|' read -r path kinds _ <<<"$entry"
    [ "$path" = "$1" ] || continue
    while IFS= read -r kind; do
      [ -n "$kind" ] && [[ "$2" == *"$kind"* ]] && return 0
    done <<<"${kinds//;/$'\n'}"
  done
  return 1
}

status=0
for ((i = 0; i < ${#checks[@]}; i += 3)); do
  hits=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.cc' --include='*.hpp' \
           --exclude-dir=support -e "${checks[i]}" "$src" 2>/dev/null)
  [ -n "$hits" ] && hits=$(in_code "${checks[i]}" <<<"$hits")
  [ -n "$hits" ] && [ -n "${checks[i + 1]}" ] && hits=$(excused "${checks[i + 1]}" <<<"$hits")
  [ -n "$hits" ] || continue
  while IFS=: read -r file line _; do
    allowed_in "${file#"$src"/}" "${checks[i + 2]}" && continue
    echo "check_kit: ${file#"$root"/}:$line ${checks[i + 2]}" >&2
    status=1
  done <<<"$hits"
done
[ "$status" -eq 0 ] && echo "check_kit: the kit is the one way in"
exit "$status"
