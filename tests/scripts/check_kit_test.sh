#!/usr/bin/env bash
# The kit check passes on the tree and fails, naming the place, on each kind of helper planted
# outside support/ in a scratch copy; planted inside support/, as an adapter that hands on to
# the kit (a "\n" in a case starts a second line), under a kit name but not over text, in a
# comment, or of a kind the file is known to have, it passes.
# usage: check_kit_test.sh SOURCE_DIR
set -euo pipefail
SRC=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$T/tree/src/pellam/service"
cp -r "$SRC/src/pellam/service/vorrel" "$T/tree/src/pellam/service/"
bash "$SRC/scripts/check_kit.sh" "$T/tree" >/dev/null 2>&1 || fail "the tree itself does not pass"

# what is planted | where (relative to the deliverables) | whether the check must fail
cases=(
  "  cs_open(CS_ARCH_ARM, CS_MODE_ARM, &h);|heap/planted.cpp|fail"
  "  auto* re = pcre2_compile(p, n, 0, &e, &o, nullptr);|tolvary/planted.cpp|fail"
  "template <class V> class NameOrderedMap {|kelbrin/planted.h|fail"
  "static uint64_t read_uleb128(const uint8_t*& p) {|cfg/planted.cpp|fail"
  "uint64_t varint(const uint8_t*& p) { uint64_t v = 0; for (unsigned s = 0;; s += 7) { v \\x7c= uint64_t(*p & 0x7f) << s; if (!(*p++ & 0x80)) return v; } }|cfg/planted.cpp|fail"
  "    v \\x7c= static_cast<uint64_t>(b & 0x7f) << (7 * i);|fennick/planted.cpp|fail"
  "  const uint32_t imm = (insn & 0x7f) << 2;|cfg/planted.cpp|pass"
  "std::string dirname_of(const std::string& path) {|garvul/planted.cpp|fail"
  "  std::string base = key.substr(key.rfind('/') + 1);|tresk/planted.cpp|fail"
  "inline std::string lower(std::string_view s) {|ostrell/planted.h|fail"
  "static std::vector<std::string> split_lines(const std::string& text) {|pettrice/planted.cpp|fail"
  "inline std::string lower(std::string_view s) {  // ASCII only, like support::lower\\n  std::string r(s);|ostrell/planted.h|fail"
  "std::string upper(std::string s) { for (char& c : s) c = char(std::toupper(c)); return s; }  // support::upper|heap/planted.cpp|fail"
  "static std::string to_lower_ascii(std::string_view text) {|tresk/planted.cpp|fail"
  "  auto ascii_upper = [](const std::string& s) {|wendrel/planted.cpp|fail"
  "[[nodiscard]] std::string basename(const std::string& path) {|drisket/planted.cpp|fail"
  "  uint64_t size = std::strtoull(cell.c_str(), nullptr, 16);|sorvil/planted.cpp|fail"
  "  int n = std::stoi(text);|nuvret/planted.cpp|fail"
  "  if (std::sscanf(rest, \"%d:%d\", &h, &m) != 2) return;|drisket/planted.cpp|fail"
  "  for (char c : text) value = value * 10 + (c - '0');|esgrin/planted.cpp|fail"
  "    v = (v << 4) \\x7c digit(c);|moskin/planted.cpp|fail"
  "  if (c >= 'a' && c <= 'f') return c - 'a' + 10;|corlath/planted.cpp|fail"
  "    case STT_FUNC: return \"STT_FUNC\";|frostel/planted.cpp|fail"
  "    {SHT_PROGBITS, \"SHT_PROGBITS\"},|ostrell/planted.cpp|fail"
  "const char* kBinds[] = {\"STB_LOCAL\", \"STB_GLOBAL\", \"STB_WEAK\"};|fennick/planted.cpp|fail"
  "  const char* name = elf_strptr(e, shstrndx, shdr.sh_name);|ulvane/planted.cpp|fail"
  "  const auto* strtab = elf.section(\".strtab\");|heap/planted.cpp|fail"
  "struct KeyError : std::runtime_error {|halvern/planted.h|fail"
  "using ValueError = std::invalid_argument;|trevand/planted.h|fail"
  "class VorrelException : public std::exception {|corlath/planted.h|fail"
  "  cs_open(CS_ARCH_ARM, CS_MODE_ARM, &h);|support/planted.cpp|pass"
  "  auto size = support::plain_u64(cell, 16);  // not strtoull(cell, nullptr, 16)|sorvil/planted.cpp|pass"
  "  if (c >= 'a' && c <= 'f') return c - 'a' + 10;|drisket/path.cpp|pass"
  "  uint64_t n = std::strtoull(text.c_str(), nullptr, 10);|drisket/path.cpp|fail"
  "    {\"STT_FUNC\", SymbolType::FUNC},|garvul/planted.cpp|pass"
  "using ValueError = support::ValueError;|trevand/planted.h|pass"
  "  raise(\"class KeyError(Exception):\");|halvern/planted.cpp|pass"
  "std::string strip(std::string_view s) { return std::string(support::strip(s)); }|trevand/planted.h|pass"
  "std::vector<std::string> split(std::string_view s, char sep) {\\n  const auto pieces = support::split(s, sep);|sorvil/planted.cpp|pass"
  "  size_t lower(uint64_t k) const {|heap/planted.h|pass"
  "std::string to_lower_ascii(std::string_view s) {\\n  // owned, for the map's keys\\n  return support::lower(s);|tresk/planted.cpp|pass"
  "  // a comment on cs_close only|heap/planted.cpp|pass"
  "  v *= 10; v += c - '0';|nuvret/planted.cpp|fail"
  "  delay_ms *= 10;|tresk/planted.cpp|pass"
  "  total = total * 10 + extra;|ostrell/planted.cpp|pass"
  "  const uint32_t off = (insn & 0x7f) << scale;|cfg/planted.cpp|pass"
  "  shift += 7;|quillet/planted.cpp|pass"
  "std::string lower_bound_name(const std::string& key) {|kelbrin/planted.cpp|pass"
  "static bool upper_half(std::string_view s) {|tresk/planted.cpp|pass"
)
for c in "${cases[@]}"; do
  IFS='|' read -r line where want <<<"$c"
  rm -rf "$T/case" && cp -r "$T/tree" "$T/case"
  printf '%b\n' "$line" >"$T/case/src/pellam/service/vorrel/$where"
  if out=$(bash "$SRC/scripts/check_kit.sh" "$T/case" 2>&1); then got=pass; else got=fail; fi
  [ "$got" = "$want" ] || fail "'$line' in $where: the check gave $got, want $want: $out"
  if [ "$want" = fail ]; then
    grep -q "src/pellam/service/vorrel/$where:1 " <<<"$out" || fail "the message does not name $where: $out"
  fi
done
echo "check_kit_test: ${#cases[@]} cases"
