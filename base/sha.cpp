#include "base/sha.h"

#include <openssl/evp.h>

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

std::string Sha256Hex(std::string_view data) { return OneShot(EVP_sha256(), data); }
std::string Sha1Hex(std::string_view data) { return OneShot(EVP_sha1(), data); }

Sha256::Sha256() : ctx_(NewCtx(EVP_sha256())) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest: cannot update");
  }
}

std::string Sha256::HexDigest() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  std::string out = Finish(ctx);
  // Start over so the object can hash the next input.
  if (out.empty() || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("digest: cannot finish");
  }
  return out;
}

std::string Sha256::HexSum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  std::string out;
  if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) == 1) {
    out = Finish(copy);
  }
  EVP_MD_CTX_free(copy);
  if (out.empty()) throw std::runtime_error("digest: cannot finish");
  return out;
}

}  // namespace base
