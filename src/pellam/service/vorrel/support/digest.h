#pragma once
// SHA-256 and MD5 digests through OpenSSL's libcrypto, which is opened on the first digest
// rather than at start-up: few runs hash anything, and loading it costs every short run.
//
//   support::Sha256 h;  for (auto& s : parts) h.update(s);  std::string hex = h.hex_digest();
//   std::string b64 = support::md5_base64(body);   // a Content-MD5 header's value
#include <string>
#include <string_view>

namespace pellam::support {

// Throws std::runtime_error naming the library when it or one of its functions is missing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest in lower-case hex (64 digits); the object takes no more data after it.
  std::string hex_digest();

 private:
  void* ctx_;
};

inline std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

// The MD5 digest in base64.
std::string md5_base64(std::string_view data);

}  // namespace pellam::support
