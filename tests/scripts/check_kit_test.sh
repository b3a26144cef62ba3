#!/usr/bin/env bash
# The kit check passes on the tree and fails, naming the place, on each kind of helper planted
# outside support/ in a scratch copy; planted inside support/, as an adapter that hands on to
# the kit (a "\n" in a case starts a second line), or under a kit name but not over text, it
# passes.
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
  "std::string dirname_of(const std::string& path) {|garvul/planted.cpp|fail"
  "  std::string base = key.substr(key.rfind('/') + 1);|tresk/planted.cpp|fail"
  "inline std::string lower(std::string_view s) {|ostrell/planted.h|fail"
  "static std::vector<std::string> split_lines(const std::string& text) {|pettrice/planted.cpp|fail"
  "  cs_open(CS_ARCH_ARM, CS_MODE_ARM, &h);|support/planted.cpp|pass"
  "std::string strip(std::string_view s) { return std::string(support::strip(s)); }|trevand/planted.h|pass"
  "std::vector<std::string> split(std::string_view s, char sep) {\\n  const auto pieces = support::split(s, sep);|sorvil/planted.cpp|pass"
  "  size_t lower(uint64_t k) const {|heap/planted.h|pass"
  "  // a comment on cs_close only|heap/planted.cpp|pass"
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
