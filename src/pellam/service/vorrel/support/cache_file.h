#pragma once
// Versioned, data-only cache files. Layout (integers little-endian):
//   "PELLAMC1", kind (u32 length + bytes), format version (u32), key (u32 length + bytes),
//   payload length (u64), payload, XXH3-128 of everything before it (16 bytes, big-endian).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pellam/service/vorrel/support/sink.h"

namespace pellam::support {

// Atomic: written to a temporary file in the same directory, synced, then renamed.
// Returns false (leaving no partial file) when it cannot be written.
bool write_cache_file(const std::string& path, const std::string& kind, uint32_t version, const std::string& key,
                      std::string_view payload);

// The payload, or nullopt when the file is missing, unreadable, truncated, corrupted or
// of another kind, version or key. Never throws.
std::optional<std::string> read_cache_file(const std::string& path, const std::string& kind, uint32_t version,
                                           const std::string& key);
// The same for the bytes of a file already read.
std::optional<std::string> parse_cache_file(std::string_view data, const std::string& kind, uint32_t version,
                                            const std::string& key);

// Little-endian binary encoder for payloads.
class BinWriter {
 public:
  void u8(uint8_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void str(std::string_view s);  // u64 length + bytes
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Thrown by BinReader when a read runs past the end of its data.
struct BinReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BinReader {
 public:
  explicit BinReader(std::string_view data) : data_(data) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  int64_t i64();
  double f64();
  std::string str();
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::string_view take(size_t n);
  std::string_view data_;
  size_t pos_ = 0;
};

// XXH3-128 as 32 lower-case hex digits in canonical (big-endian) order, as `xxhsum -H2` prints.
std::string xxh128_hex(std::string_view data);
// Same for a file's contents, streamed. Throws IoError naming the path.
std::string xxh128_file_hex(const std::string& path);

}  // namespace pellam::support
