#pragma once
// What MD5, SHA-1 and SHA-256 must each do as a streaming digest, checked by
// one typed test: their published vectors in one update and split at every
// offset, and OpenSSL's digest for every length up to 300 bytes fed in random
// pieces. A digest's test file gives its traits and instantiates the suite, in
// this namespace:
//
//   struct Sha1Digest {
//     static constexpr std::uint32_t kSeed = 1;      // of the random messages
//     static const EVP_MD* OpenSsl();                // the oracle
//     static std::vector<DigestVector> Vectors();    // its own published table
//     // Init, one Update per piece, Final; the digest in hexadecimal.
//     static std::string Hex(const Bytes& message, const std::vector<std::size_t>& pieces);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Sha1, Digest, Sha1Digest);

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/CodecOracles.h"

namespace pellix::test {

struct DigestVector {
  const char* name;
  Bytes message;
  std::string digest;
};

// The published vectors, then OpenSSL's digests of messages on either side of
// the lengths where the padding needs a second block (55/56) and where whole
// blocks start (64). All three hashes use 64-byte blocks.
template <typename Traits>
std::vector<DigestVector> VectorsAndPaddingBoundaries() {
  std::vector<DigestVector> vectors = Traits::Vectors();
  for (std::size_t length : {55, 56, 63, 64, 65, 119, 120, 128}) {
    Bytes message = PatternBytes(length);
    std::string digest = OpenSslDigestHex(Traits::OpenSsl(), message);
    vectors.push_back({"length", std::move(message), std::move(digest)});
  }
  return vectors;
}

template <typename Traits>
class Digest : public ::testing::Test {};

TYPED_TEST_SUITE_P(Digest);

TYPED_TEST_P(Digest, VectorsInOneUpdate) {
  for (const DigestVector& v : VectorsAndPaddingBoundaries<TypeParam>()) {
    EXPECT_EQ(TypeParam::Hex(v.message, {v.message.size()}), v.digest)
        << v.name << ", " << v.message.size() << " bytes";
  }
}

TYPED_TEST_P(Digest, VectorsSplitAtEveryOffsetAndByteByByte) {
  for (const DigestVector& v : VectorsAndPaddingBoundaries<TypeParam>()) {
    for (const auto& pieces : EverySplit(v.message.size())) {
      ASSERT_EQ(TypeParam::Hex(v.message, pieces), v.digest)
          << v.name << ", " << v.message.size() << " bytes, pieces " << PiecesText(pieces);
    }
  }
}

TYPED_TEST_P(Digest, MatchesOpenSslForEveryLengthUpTo300WithRandomSplits) {
  Random random(TypeParam::kSeed);
  for (std::size_t length = 0; length <= 300; ++length) {
    const Bytes message = random.RandomBytes(length);
    const std::string expected = OpenSslDigestHex(TypeParam::OpenSsl(), message);
    for (int trial = 0; trial < 4; ++trial) {
      const auto pieces = random.RandomPieces(length);
      ASSERT_EQ(TypeParam::Hex(message, pieces), expected)
          << length << " bytes, pieces " << PiecesText(pieces);
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(Digest, VectorsInOneUpdate, VectorsSplitAtEveryOffsetAndByteByByte,
                            MatchesOpenSslForEveryLengthUpTo300WithRandomSplits);

}  // namespace pellix::test
