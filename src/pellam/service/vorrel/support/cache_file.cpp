/*
 * Stores a payload in a file together with its kind, version and key, and gives it back only when
 * all three match and the checksum holds. Writing builds the header in memory, hashes header and
 * payload, then writes header, payload and digest to a temporary file that is renamed into place.
 * Reading loads the whole file and hands it to the parser, which checks magic, checksum, header
 * fields and length in that order. BinWriter and BinReader share the little-endian number format,
 * so a payload must be read back in the order it was written.
 */
#include "pellam/service/vorrel/support/cache_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace pellam::support {

namespace {

constexpr std::string_view kMagic = "PELLAMC1";

// The canonical form fixes the byte order, so the text is the same on any host. Each byte gives
// its high half first: 0x3f becomes "3f".
std::string canonical_hex(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : c.digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The raw 16 digest bytes as they stand at a file's end. One-shot hashing here equals the streamed
// hashing in write_cache_file over the same bytes.
std::string checksum_bytes(std::string_view data) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(data.data(), data.size()));
  return std::string(reinterpret_cast<const char*>(c.digest), sizeof c.digest);
}

// Lowest byte first: 258 in 4 bytes is 02 01 00 00.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A write may take only part of the data, so the loop drops what was taken and goes on; an
// interrupted call is retried.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A fresh name next to `path`, so that the final rename stays within one file system.
int create_temporary(const std::string& path, std::string& tmp) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes an existing name fail with EEXIST, and only that is worth another name; other
    // errors, such as a missing directory, return at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

void BinWriter::u8(uint8_t v) { data_.push_back(static_cast<char>(v)); }
void BinWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void BinWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void BinWriter::i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
void BinWriter::f64(double v) {
  uint64_t bits;
  // Copies the bit pattern, so negative zero and NaN payloads survive the round trip.
  std::memcpy(&bits, &v, sizeof bits);
  u64(bits);
}
void BinWriter::str(std::string_view s) {
  u64(s.size());
  data_.append(s);
}

std::string_view BinReader::take(size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (n > data_.size() - pos_) throw BinReadError("binary data ends early");
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}
uint8_t BinReader::u8() { return static_cast<uint8_t>(take(1)[0]); }
uint32_t BinReader::u32() {
  auto b = take(4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
uint64_t BinReader::u64() {
  auto b = take(8);
  uint64_t v = 0;
  // Starts from the last byte, the most significant, and shifts it up as the lower ones follow.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
int64_t BinReader::i64() { return static_cast<int64_t>(u64()); }
double BinReader::f64() {
  uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
std::string BinReader::str() {
  uint64_t n = u64();
  // Checked in 64 bits, before the length is narrowed to size_t.
  if (n > data_.size() - pos_) throw BinReadError("binary data ends early");
  return std::string(take(static_cast<size_t>(n)));
}

bool write_cache_file(const std::string& path, const std::string& kind, uint32_t version, const std::string& key,
                      std::string_view payload) {
  // Both lengths are stored in 32 bits; a longer one would be cut and no longer describe its text.
  if (kind.size() > UINT32_MAX || key.size() > UINT32_MAX) return false;
  std::string head(kMagic);
  put_le(head, kind.size(), 4);
  head += kind;
  put_le(head, version, 4);
  put_le(head, key.size(), 4);
  head += key;
  put_le(head, payload.size(), 8);
  // The checksum covers the payload too; hash it in place rather than copying it.
  XXH3_state_t* st = XXH3_createState();
  if (!st) return false;
  XXH3_128bits_reset(st);
  XXH3_128bits_update(st, head.data(), head.size());
  XXH3_128bits_update(st, payload.data(), payload.size());
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(st));
  XXH3_freeState(st);

  std::string tmp;
  int fd = create_temporary(path, tmp);
  if (fd < 0) return false;
  bool ok = write_all(fd, head) && write_all(fd, payload) &&
            write_all(fd, std::string_view(reinterpret_cast<const char*>(c.digest), sizeof c.digest)) &&
            ::fsync(fd) == 0;
  // The descriptor is closed even after a failed write, and an error reported by close counts as a
  // failure too.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> read_cache_file(const std::string& path, const std::string& kind, uint32_t version,
                                           const std::string& key) {
  try {
    // Non-blocking open so that a FIFO or device in the cache's place cannot stall us.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string data;
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    // Only a size hint: the loop reads until end of file, whatever the size was.
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return parse_cache_file(data, kind, version, key);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> parse_cache_file(std::string_view all, const std::string& kind, uint32_t version,
                                            const std::string& key) {
  try {
    constexpr size_t kSum = 16;
    if (all.size() < kMagic.size() + kSum || all.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    std::string_view body = all.substr(0, all.size() - kSum);
    // Comes before any length in the header is used, so damaged bytes are turned away first.
    if (checksum_bytes(body) != all.substr(body.size())) return std::nullopt;
    BinReader r(body.substr(kMagic.size()));
    auto field = [&] {
      uint32_t n = r.u32();
      std::string s;
      // A length beyond the body reserves nothing; the loop then runs out of bytes and throws
      // BinReadError.
      s.reserve(n <= body.size() ? n : 0);
      for (uint32_t i = 0; i < n; ++i) s += static_cast<char>(r.u8());
      return s;
    };
    if (field() != kind) return std::nullopt;
    if (r.u32() != version) return std::nullopt;
    if (field() != key) return std::nullopt;
    uint64_t length = r.u64();
    // kind and key matched, so the header size is known; the rest must be the payload.
    const size_t header = kMagic.size() + 4 + kind.size() + 4 + 4 + key.size() + 8;
    // With a 3-byte kind and a 2-byte key the header is 33 bytes, so a 38-byte body must state a
    // payload of 5.
    if (length != body.size() - header) return std::nullopt;
    return std::string(body.substr(header));
  } catch (const BinReadError&) {
    return std::nullopt;  // a header cut short
  }
}

std::string xxh128_hex(std::string_view data) { return canonical_hex(XXH3_128bits(data.data(), data.size())); }

std::string xxh128_file_hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError("cannot open '" + path + "': " + std::strerror(errno));
  XXH3_state_t* st = XXH3_createState();
  XXH3_128bits_reset(st);
  // One buffer is reused for each read, so memory use does not grow with the file.
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since the cleanup calls may change errno before the message is made.
      int e = errno;
      XXH3_freeState(st);
      ::close(fd);
      throw IoError("cannot read '" + path + "': " + std::strerror(e));
    }
    if (n == 0) break;
    XXH3_128bits_update(st, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::string hex = canonical_hex(XXH3_128bits_digest(st));
  XXH3_freeState(st);
  return hex;
}

}  // namespace pellam::support
