// Listing readers: function bodies, header addresses, ".byte" data lines and the
// constant-pool byte sources behind them.
#include <algorithm>
#include <limits>
#include <mutex>

#include "pellam/service/vorrel/quillet/patterns.h"
#include "pellam/service/vorrel/quillet/quillet.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pool.h"

namespace pellam::quillet {

namespace detail {

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace detail

using detail::patterns;
using detail::strip;

std::vector<std::string_view> split_lines(std::string_view text) { return support::splitlines(text); }

namespace {

// What one stretch of a listing holds: the instructions before its first header (they belong
// to the function the stretch before ends in), then its functions, and its headers' addresses.
template <class Text>
struct ListingPiece {
  using Insn = std::pair<uint64_t, Text>;
  std::vector<Insn> lead;
  std::vector<std::pair<std::string, std::vector<Insn>>> functions;
  std::vector<std::pair<uint64_t, std::string>> headers;
  std::vector<std::string> data_lines;  // the lines that may be ".byte" lines, in order
};

template <class Text>
void read_piece(const ListingInput& asm_, ListingPiece<Text>& piece) {
  const bool one_line = asm_.split_from_text();
  asm_.for_each_line([&](std::string_view line) {
    if (auto h = one_line ? detail::read_one_header_line(line) : detail::read_header_line(line)) {
      piece.functions.emplace_back(std::string(h->name), std::vector<typename ListingPiece<Text>::Insn>());
      if (auto addr = support::plain_u64(h->addr, 16)) piece.headers.emplace_back(*addr, h->name);
      return;
    }
    if (auto m = one_line ? detail::read_one_addr_line(line) : detail::read_addr_line(line)) {
      std::string_view text = m->text;
      if (text.size() > 4 && text[0] == '.' && support::lower(text.substr(1, 4)) == "byte")
        piece.data_lines.emplace_back(line);
      if (!m->value) return;  // an address beyond 64 bits names nothing here
      (piece.functions.empty() ? piece.lead : piece.functions.back().second).emplace_back(*m->value, Text(text));
    }
  });
}

// The pieces joined in order: a function runs from its header to the next one, a later body
// under a name already met replaces the earlier one in its place, and instructions before
// the first header belong to none.
template <class Text>
OrderedMap<std::vector<typename ListingPiece<Text>::Insn>> join_pieces(std::vector<ListingPiece<Text>>& pieces) {
  OrderedMap<std::vector<typename ListingPiece<Text>::Insn>> result;
  std::optional<std::pair<std::string, std::vector<typename ListingPiece<Text>::Insn>>> open;
  for (auto& piece : pieces) {
    if (open)
      open->second.insert(open->second.end(), std::make_move_iterator(piece.lead.begin()),
                          std::make_move_iterator(piece.lead.end()));
    for (auto& f : piece.functions) {
      if (open) result.insert_or_assign(open->first, std::move(open->second));
      open = std::move(f);
    }
  }
  if (open) result.insert_or_assign(open->first, std::move(open->second));
  return result;
}

}  // namespace

FuncAsm parse_functions_with_addrs(const ListingInput& asm_) {
  std::vector<ListingPiece<std::string>> pieces(1);
  read_piece(asm_, pieces[0]);
  return join_pieces(pieces);
}

namespace detail {

std::vector<std::string_view> line_stretches(std::string_view text) {
  const size_t stretches =
      std::max<size_t>(1, std::min<size_t>(4 * support::default_worker_count(), text.size() >> 16));
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t k = 1; k <= stretches && from < text.size(); ++k) {
    size_t to = k == stretches ? text.size() : text.find('\n', std::max(from, text.size() / stretches * k));
    to = to == std::string_view::npos ? text.size() : (k == stretches ? to : to + 1);
    parts.push_back(text.substr(from, to - from));
    from = to;
  }
  return parts;
}

ListingFunctions read_listing_functions(std::string_view text) {
  const std::vector<std::string_view> parts = line_stretches(text);
  std::vector<ListingPiece<std::string_view>> pieces =
      support::parallel_map(parts, support::default_worker_count(), [](std::string_view part) {
        ListingPiece<std::string_view> piece;
        read_piece(part, piece);
        return piece;
      });
  ListingFunctions out;
  for (auto& piece : pieces) {
    for (auto& [addr, name] : piece.headers) out.header_names.emplace(addr, std::move(name));  // the first keeps it
    for (auto& line : piece.data_lines) out.data_lines.push_back(std::move(line));
  }
  out.functions = join_pieces(pieces);
  return out;
}

}  // namespace detail

FuncBodies parse_functions_from_asm(const ListingInput& asm_) {
  FuncBodies result;
  std::optional<std::string> current;
  std::vector<std::string> body;
  asm_.for_each_line([&](std::string_view line) {
    if (auto h = detail::read_header_line(line)) {
      if (current) result.insert_or_assign(*current, std::move(body));
      current = std::string(h->name);
      body.clear();
      return;
    }
    if (!current) return;
    if (auto m = detail::read_addr_line(line)) body.emplace_back(m->text);
  });
  if (current) result.insert_or_assign(*current, std::move(body));
  return result;
}

AddrToName _addr_to_name_from_asm_lines(const ListingInput& asm_) {
  AddrToName result;
  asm_.for_each_line([&](std::string_view line) {
    auto h = detail::read_header_line(line);
    if (!h) return;
    auto addr = support::plain_u64(h->addr, 16);
    if (!addr) return;
    result.emplace(*addr, std::string(h->name));  // the first header at an address keeps it
  });
  return result;
}

std::shared_ptr<ByteMap> parse_data_bytes(const ListingInput& asm_) {
  const auto& P = patterns();
  auto map = std::make_shared<ByteMap>();
  std::vector<uint8_t> values;
  asm_.for_each_line([&](std::string_view line) {
    auto m = detail::read_addr_line(line);
    if (!m) return;
    auto d = P.DATA_BYTE.find_at_start(m->text);
    if (!d) return;
    auto addr = support::plain_u64(m->addr, 16);
    if (!addr) return;
    std::string_view fields = d->str(1);
    if (auto hash = fields.find('#'); hash != std::string_view::npos) fields = fields.substr(0, hash);
    values.clear();
    for (auto field : support::split(fields, ',')) {
      field = strip(field);
      if (field.empty()) continue;
      if (!P.BYTE_FIELD.find_at_start(field)) return;  // a partly understood line is worth less than none
      bool hex = field.size() > 1 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X');
      auto v = hex ? support::plain_u64(field.substr(2), 16) : support::plain_u64(field, 10);
      if (!v || *v > 255) return;
      values.push_back(static_cast<uint8_t>(*v));
    }
    for (size_t k = 0; k < values.size(); ++k) map->bytes[*addr + k] = values[k];
  });
  return map;
}

std::optional<int64_t> _read_word_le(const ByteSource& memory, uint64_t addr) {
  uint32_t word = 0;
  for (unsigned k = 0; k < 4; ++k) {
    auto b = memory.get(addr + k);
    if (!b) return std::nullopt;
    word |= static_cast<uint32_t>(*b) << (8 * k);
  }
  return static_cast<int64_t>(static_cast<int32_t>(word));
}

bool detail::may_adjust_sp_by_register(std::string_view insn) {
  const char c = insn.empty() ? '\0' : insn[0];
  if (c != 'a' && c != 'A' && c != 's' && c != 'S') return false;  // no "add" nor "sub" form
  // Most adds and subs name no "sp" at all: the pattern is spared them, as every instruction
  // of a Cortex-M listing is asked.
  bool names_sp = false;
  for (size_t i = 1; i + 1 < insn.size() && !names_sp; ++i)
    names_sp = (insn[i] | 0x20) == 's' && (insn[i + 1] | 0x20) == 'p';
  if (!names_sp) return false;
  // The form ends in a register "r<digits>" and blanks; the immediate forms do not.
  size_t e = insn.size();
  while (e > 0 && support::is_space(insn[e - 1])) --e;
  size_t d = e;
  while (d > 0 && insn[d - 1] >= '0' && insn[d - 1] <= '9') --d;
  return d < e && d > 0 && (insn[d - 1] | 0x20) == 'r';
}

bool detail::adjusts_sp_by_register(std::string_view insn) {
  return may_adjust_sp_by_register(insn) && patterns().CM_ADD_SUB_SP_REG.find_at_start(insn).has_value();
}

bool _has_register_sp_adjust(const FuncAsm& func_asm) { return detail::any_adjusts_sp_by_register(func_asm); }

std::shared_ptr<const ByteSource> _build_pool(const FuncAsm& func_asm, const ListingInput& asm_,
                                              const std::string& elf_path) {
  if (!_has_register_sp_adjust(func_asm)) return nullptr;
  return detail::constant_pool(asm_, elf_path);
}

namespace {

// The ELF's section bytes before the listing's: `listing_bytes` alone without sections.
std::shared_ptr<const ByteSource> pool_over(std::shared_ptr<const ByteSource> listing_bytes,
                                            const std::string& elf_path) {
  if (elf_path.empty()) return listing_bytes;
  auto reader = std::make_shared<ElfByteReader>(elf_path, listing_bytes);
  if (reader->has_sections()) return reader;
  return listing_bytes;
}

// parse_data_bytes' map of some ".byte" lines, made when an address is first asked of it
// (on any thread): the ELF's sections answer nearly every address a pool is asked.
class LazyByteMap : public ByteSource {
 public:
  explicit LazyByteMap(const std::vector<std::string>& lines) : lines_(&lines) {}
  std::optional<uint8_t> get(uint64_t addr) const override {
    std::call_once(made_, [this] { map_ = parse_data_bytes(*lines_); });
    return map_->get(addr);
  }

 private:
  const std::vector<std::string>* lines_;
  mutable std::once_flag made_;
  mutable std::shared_ptr<ByteMap> map_;
};

}  // namespace

std::shared_ptr<const ByteSource> detail::constant_pool(const ListingInput& asm_, const std::string& elf_path) {
  return pool_over(parse_data_bytes(asm_), elf_path);
}

std::shared_ptr<const ByteSource> detail::constant_pool_of_lines(const std::vector<std::string>& data_lines,
                                                                 const std::string& elf_path) {
  return pool_over(std::make_shared<LazyByteMap>(data_lines), elf_path);
}

ElfByteReader::ElfByteReader(const std::string& elf_path, std::shared_ptr<const ByteSource> fallback)
    : _fallback(fallback ? std::move(fallback) : std::make_shared<ByteMap>()) {
  constexpr uint32_t SHT_PROGBITS = 1;
  constexpr uint64_t SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4;
  constexpr uint16_t ET_REL = 1;
  try {
    auto elf = detail::open_elf(elf_path);
    bool relocatable = elf->type() == ET_REL;
    for (const auto& s : elf->sections()) {
      if (s.type != SHT_PROGBITS) continue;
      if (!(s.flags & (relocatable ? SHF_EXECINSTR : SHF_ALLOC))) continue;
      std::string_view data = elf->section_data(s);
      if (data.empty()) continue;
      uint64_t base = relocatable ? s.offset : s.addr;
      _spans.push_back(Span{base, base + data.size(), std::string(data)});
    }
  } catch (const std::exception& e) {
    logger()->debug("could not read section image from {}: {}", elf_path, e.what());
    _spans.clear();
  }
  std::sort(_spans.begin(), _spans.end());
  for (const auto& s : _spans) _starts.push_back(s.start);
}

std::optional<uint8_t> ElfByteReader::get(uint64_t addr) const {
  auto it = std::upper_bound(_starts.begin(), _starts.end(), addr);
  if (it != _starts.begin()) {
    const Span& s = _spans[static_cast<size_t>(it - _starts.begin()) - 1];
    if (addr < s.end) return static_cast<uint8_t>(s.bytes[addr - s.start]);
  }
  return _fallback->get(addr);
}

}  // namespace pellam::quillet
