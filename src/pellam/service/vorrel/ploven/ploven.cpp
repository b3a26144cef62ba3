#include "pellam/service/vorrel/ploven/ploven.h"

#include <algorithm>
#include <filesystem>

#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::ploven {
namespace fs = std::filesystem;

namespace {
constexpr const char* CACHE_KIND = "ploven-asm";
constexpr uint64_t SHF_EXECINSTR_FLAG = 0x4;
}  // namespace

std::vector<std::pair<uint64_t, std::string>> ElfPloven::pairs(size_t section) const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& i : sections_.at(section).ins()) out.emplace_back(i.addr, std::string(text(i)));
  return out;
}

std::string ElfPloven::encode() const {
  support::BinWriter w;
  w.str(arena_);
  w.u64(sections_.size());
  for (const auto& s : sections_) {
    w.u64(s.beg());
    w.u64(s.end());
    w.u64(s.ins().size());
    for (const auto& i : s.ins()) {
      w.u64(i.addr);
      w.u32(i.offset);
      w.u32(i.length);
    }
  }
  return w.data();
}

ElfPloven ElfPloven::decode(std::string_view payload) {
  support::BinReader r(payload);
  std::string arena = r.str();
  uint64_t count = r.u64();
  std::vector<ElfAsmSection> sections;
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t beg = r.u64(), end = r.u64(), ni = r.u64();
    // Each instruction takes 16 bytes: a count beyond the payload is damage, not a request.
    if (ni > payload.size() / 16) throw support::BinReadError("instruction count out of range");
    std::vector<ElfAsmSection::Ins> ins;
    ins.reserve(ni);
    uint64_t prev = 0;
    for (uint64_t k = 0; k < ni; ++k) {
      ElfAsmSection::Ins i{r.u64(), r.u32(), r.u32()};
      if (uint64_t{i.offset} + i.length > arena.size() || (k > 0 && i.addr < prev))
        throw support::BinReadError("instruction out of range");
      prev = i.addr;
      ins.push_back(i);
    }
    sections.emplace_back(beg, end, std::move(ins));
  }
  if (!r.at_end()) throw support::BinReadError("trailing bytes");
  return ElfPloven(std::move(sections), std::move(arena));
}

Ploven::Ploven(Logger log) : Ploven(std::move(log), (fs::path(utility::get_cache_dir()) / "asm").string()) {}

Ploven::Ploven(Logger log, std::string cache_dir) : logger_(std::move(log)), cache_dir_(std::move(cache_dir)) {
  fs::create_directories(cache_dir_);
}

bool Ploven::skip_data_for(const std::string& provided_architecture) {
  return provided_architecture == vorrel::architecture_value(vorrel::Architecture::ARM_CORTEXM);
}

std::string Ploven::key_text(const std::string& file_digest, int arch, int mode, bool skip_data) {
  // The skip-data decision changes the record, so it belongs to the key: queries that
  // differ only in it must not share one record.
  return file_digest + ":" + std::to_string(arch) + ":" + std::to_string(mode) + ":" +
         std::to_string(CACHE_FORMAT_VERSION) + ":" + (skip_data ? "1" : "0");
}

std::string Ploven::cache_key(const std::string& file_digest, int arch, int mode, bool skip_data) {
  return support::xxh128_hex(key_text(file_digest, arch, mode, skip_data));
}

const std::string& Ploven::_hash_file(const std::string& file_path) {
  auto it = file_hash_.find(file_path);
  if (it != file_hash_.end() && !it->second.empty()) return it->second;
  std::string digest = utility::hash_file_xxh128(file_path);
  return file_hash_[file_path] = std::move(digest);
}

const ElfPloven& Ploven::_get_elf_cache(const std::string& elf_path, int arch, int mode,
                                        const std::string& provided_architecture) {
  bool skip = skip_data_for(provided_architecture);
  std::string key = cache_key(_hash_file(elf_path), arch, mode, skip);
  if (auto it = elf_cache_.find(key); it != elf_cache_.end()) return *it->second;

  std::string file_name = key + ".asm";
  std::string path = (fs::path(cache_dir_) / file_name).string();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (auto payload = support::read_cache_file(path, CACHE_KIND, CACHE_FORMAT_VERSION, key)) {
      try {
        auto rec = std::make_unique<ElfPloven>(ElfPloven::decode(*payload));
        if (logger_) PELLAM_LOG_INFO(logger_, "loaded: {}. elf: {}", file_name, elf_path);
        return *(elf_cache_[key] = std::move(rec));
      } catch (const support::BinReadError&) {
        // A record that does not decode is rebuilt below, like a missing one.
      }
    }
  }
  if (logger_) PELLAM_LOG_INFO(logger_, "generating: {}. elf: {}", file_name, elf_path);
  auto rec = std::make_unique<ElfPloven>(_generate_elf_cache(elf_path, arch, mode, provided_architecture));
  const ElfPloven& stored = *(elf_cache_[key] = std::move(rec));
  if (!support::write_cache_file(path, CACHE_KIND, CACHE_FORMAT_VERSION, key, stored.encode()))
    throw support::IoError("cannot write disassembly cache: " + path);
  return stored;
}

ElfPloven Ploven::_generate_elf_cache(const std::string& elf_path, int arch, int mode,
                                      const std::string& provided_architecture) {
  vorrel::CsHandle css(arch, mode, skip_data_for(provided_architecture), true);
  auto info = vorrel::ElfFileInfo::open(elf_path, provided_architecture);
  vorrel::SymbolMap none;
  auto seqs = vorrel::ElfDisassembler::marked_data_sequences(*info, none);
  if (seqs.empty()) seqs = vorrel::ElfDisassembler::detect_data_sequences(*info, css, none);
  const std::map<uint64_t, std::string> no_strings;

  std::vector<ElfAsmSection> sections;
  std::string arena;
  for (const auto& sec : info->elf->sections()) {
    if (!(sec.flags & SHF_EXECINSTR_FLAG)) continue;
    // A relocatable object's sections all have address 0; the core's section bases keep
    // them apart, as they do for every other analysis of the object.
    uint64_t beg = info->section_address(sec);
    uint64_t end = beg + sec.size;
    auto code = vorrel::ElfDisassembler::disassemble_chunk(beg, end, beg, info->elf->section_data(sec), &css,
                                                           *info->architecture, &no_strings, &seqs);
    if (!code) continue;
    std::vector<ElfAsmSection::Ins> ins;
    ins.reserve(code->instructions.size());
    for (const auto& insn : code->instructions) {
      std::string text(support::strip(insn->text()));
      ins.push_back({insn->address, static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(text.size())});
      arena += text;
    }
    // The search relies on ascending addresses; the decoder walks forward, so this holds.
    std::stable_sort(ins.begin(), ins.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
    sections.emplace_back(beg, end, std::move(ins));
  }
  return ElfPloven(std::move(sections), std::move(arena));
}

std::string Ploven::get_asm_instructions(const std::string& elf_path, int arch, int mode, uint64_t start_addr,
                                         uint64_t end_addr, const std::string& provided_architecture) {
  const ElfPloven& rec = _get_elf_cache(elf_path, arch, mode, provided_architecture);
  std::string result;
  for (const auto& sec : rec.sections()) {
    if (!(sec.beg() <= start_addr && end_addr < sec.end())) continue;
    const auto& ins = sec.ins();
    auto it = std::lower_bound(ins.begin(), ins.end(), start_addr,
                               [](const ElfAsmSection::Ins& i, uint64_t a) { return i.addr < a; });
    for (; it != ins.end() && it->addr <= end_addr; ++it) {
      if (!result.empty()) result += '\n';
      result += rec.text(*it);
    }
    break;
  }
  return result;
}

}  // namespace pellam::ploven
