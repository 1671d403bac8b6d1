/*
 * Checks SHA-256 and SHA-1 of base/sha.h against known digests, then the streaming Sha256 against
 * the one-shot form: input split into uneven pieces, reuse after HexDigest, and HexSum reading the
 * sum without ending the stream.
 */
#include "base/sha.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Vector {
  std::string input, sha256, sha1;
};

std::vector<Vector> Vectors() {
  // The last entry keeps its NUL byte only thanks to the explicit length of 2; its empty digests
  // exclude it from KnownVectors, so it is only compared with Sha256Hex.
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("\0\xff", 2), "", ""},  // checked against the streaming form only
  };
}

TEST(ShaTest, KnownVectors) {
  for (const Vector& v : Vectors()) {
    if (v.sha256.empty()) continue;
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(v.input), v.sha256);
    EXPECT_EQ(Sha1Hex(v.input), v.sha1);
  }
}

TEST(ShaTest, StreamingMatchesOneShotAndRestarts) {
  Sha256 h;
  // One Sha256 serves every vector, so each HexDigest must leave a fresh state; pieces of 1, 4,
  // 13, 40... bytes start at offsets 0, 1, 5, 18..., substr shortens the last one, and the empty
  // input feeds nothing.
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.input.substr(0, 20));
    // Feed in uneven pieces, including empty ones.
    for (size_t i = 0, step = 1; i < v.input.size(); i += step, step = step * 3 + 1) {
      h.Update(std::string_view(v.input).substr(i, step));
      h.Update("");
    }
    EXPECT_EQ(h.HexDigest(), Sha256Hex(v.input));
  }
}

TEST(ShaTest, SumSoFarLeavesTheStreamGoingOn) {
  Sha256 h;
  // A fresh object's sum is the digest of no input.
  EXPECT_EQ(h.HexSum(), Sha256Hex(""));
  std::string fed;
  for (const Vector& v : Vectors()) {
    h.Update(v.input);
    fed += v.input;
    EXPECT_EQ(h.HexSum(), Sha256Hex(fed));
  }
  // Matching after several HexSum calls shows that HexSum finished only a copy of the state.
  EXPECT_EQ(h.HexDigest(), Sha256Hex(fed));
}

}  // namespace
}  // namespace base
