// SHA-256 goes through libcrypto's plain routines, not an EVP context: the
// first EVP digest of a process loads a provider, some 2 MB of tables that a
// short-lived reader hashing a log would pay for in peak memory. They are
// marked deprecated in OpenSSL 3 but stay, with the same digests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/sha.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace base {

namespace {

std::string Hex(const unsigned char* p, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(n) * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

EVP_MD_CTX* NewCtx(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("digest: cannot initialise");
  }
  return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return "";
  return Hex(md, n);
}

std::string OneShot(const EVP_MD* md, std::string_view data) {
  EVP_MD_CTX* ctx = NewCtx(md);
  std::string out;
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) == 1) {
    out = Finish(ctx);
  }
  EVP_MD_CTX_free(ctx);
  if (out.empty()) throw std::runtime_error("digest: cannot update");
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}
std::string Sha1Hex(std::string_view data) { return OneShot(EVP_sha1(), data); }

Sha256::Sha256() : ctx_(new SHA256_CTX) {
  if (SHA256_Init(static_cast<SHA256_CTX*>(ctx_)) != 1) {
    delete static_cast<SHA256_CTX*>(ctx_);
    throw std::runtime_error("digest: cannot initialise");
  }
}

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256::Update(std::string_view data) {
  if (SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest: cannot update");
  }
}

namespace {

std::string FinishSha256(SHA256_CTX* ctx) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(md, ctx) != 1) throw std::runtime_error("digest: cannot finish");
  return Hex(md, SHA256_DIGEST_LENGTH);
}

}  // namespace

std::string Sha256::HexDigest() {
  auto* ctx = static_cast<SHA256_CTX*>(ctx_);
  std::string out = FinishSha256(ctx);
  // Start over so the object can hash the next input.
  if (SHA256_Init(ctx) != 1) throw std::runtime_error("digest: cannot finish");
  return out;
}

std::string Sha256::HexSum() const {
  SHA256_CTX copy = *static_cast<const SHA256_CTX*>(ctx_);
  return FinishSha256(&copy);
}

}  // namespace base
