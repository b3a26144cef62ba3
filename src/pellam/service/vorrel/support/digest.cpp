/*
 * Computes SHA-256 piece by piece and MD5 in one call, both through libcrypto functions bound at
 * run time. Each digest operation gets its function pointers from one process-wide table, filled
 * on first use. A Sha256 owns one context from constructor to destructor, and its updates must all
 * come before hex_digest, which finishes that context.
 */
#include "pellam/service/vorrel/support/digest.h"

#include <openssl/evp.h>

#include <mutex>
#include <new>
#include <stdexcept>

#include "pellam/service/vorrel/support/late_library.h"

namespace pellam::support {
namespace {

constexpr const char* kCryptoLibrary = "libcrypto.so.3";

struct CryptoApi {
  EVP_MD_CTX* (*md_ctx_new)();
  void (*md_ctx_free)(EVP_MD_CTX*);
  int (*digest_init_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*digest_update)(EVP_MD_CTX*, const void*, size_t);
  int (*digest_final_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  const EVP_MD* (*sha256)();
  const EVP_MD* (*md5)();
  int (*encode_block)(unsigned char*, const unsigned char*, int);
};

const CryptoApi& crypto_api() {
  static std::once_flag once;
  static CryptoApi api{};
  static std::string failure;
  // The failure is kept as text rather than thrown inside call_once, which would run the lambda
  // again after an exception; later calls then throw the same message without another load.
  std::call_once(once, [] {
    LateLibrary lib(kCryptoLibrary);
    lib.bind(api.md_ctx_new, "EVP_MD_CTX_new");
    lib.bind(api.md_ctx_free, "EVP_MD_CTX_free");
    lib.bind(api.digest_init_ex, "EVP_DigestInit_ex");
    lib.bind(api.digest_update, "EVP_DigestUpdate");
    lib.bind(api.digest_final_ex, "EVP_DigestFinal_ex");
    lib.bind(api.digest, "EVP_Digest");
    lib.bind(api.sha256, "EVP_sha256");
    lib.bind(api.md5, "EVP_md5");
    lib.bind(api.encode_block, "EVP_EncodeBlock");
    failure = lib.failure();
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return api;
}

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

Sha256::Sha256() : ctx_(nullptr) {
  const CryptoApi& api = crypto_api();
  EVP_MD_CTX* ctx = api.md_ctx_new();
  if (!ctx) throw std::bad_alloc();
  api.digest_init_ex(ctx, api.sha256(), nullptr);
  ctx_ = ctx;
}

// The load failure cannot be thrown here: an object exists only if its constructor got the table.
Sha256::~Sha256() { crypto_api().md_ctx_free(context(ctx_)); }

void Sha256::update(std::string_view data) { crypto_api().digest_update(context(ctx_), data.data(), data.size()); }

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto_api().digest_final_ex(context(ctx_), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: 0xa7 gives 'a', then '7'.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::string md5_base64(std::string_view data) {
  const CryptoApi& api = crypto_api();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  api.digest(data.data(), data.size(), digest, &len, api.md5(), nullptr);
  // MD5's 16 bytes encode to 24 characters plus a closing NUL, which n does not count.
  unsigned char out[64];
  int n = api.encode_block(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace pellam::support
