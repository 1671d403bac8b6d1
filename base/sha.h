// Hex digests over libcrypto: SHA-1 through EVP, SHA-256 through its plain
// routines, which load no provider (see sha.cpp).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Sha256Hex: lower-case hex SHA-256 of data (64 characters).
std::string Sha256Hex(std::string_view data);
// Sha1Hex: lower-case hex SHA-1 of data (40 characters).
std::string Sha1Hex(std::string_view data);

// Sha256Stream: incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // HexDigest: the digest of everything passed to Update, then a fresh start.
  std::string HexDigest();
  // HexSum: the digest of everything passed to Update so far, the state left
  // as it was, so more input may follow. Go: hash.Hash.Sum.
  std::string HexSum() const;

 private:
  void* ctx_;
};

}  // namespace base
