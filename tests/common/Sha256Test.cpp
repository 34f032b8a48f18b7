/*
 * Checks the SHA-256 and HMAC-SHA256 functions against published vectors and against OpenSSL as an
 * independent oracle. Sha256Hex runs Init, one Update per piece of the message, then Final, so a
 * test can split the same bytes at different points and expect the same digest. Other tests
 * compare the accelerated block function with the portable one on random chaining words, check
 * that Final encodes the high word of the byte count, and sweep HMAC key and message lengths on
 * both sides of the 64-byte block. Sha256Digest hands the same helper to the shared typed Digest
 * suite.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "common/Sha256.h"
#include "tests/common/DigestTypedTest.h"
#include "tests/support/CodecOracles.h"

namespace pellix {
namespace {

using test::Bytes;
using test::DigestVector;
using test::Hex;

// Feeds the message to Sha256Update in consecutive pieces of the lengths listed in pieces. This
// lets one message be hashed either as a single run or split across block edges. The 32-byte
// digest comes back as hex, so a mismatch prints readably.
std::string Sha256Hex(const Bytes& message, const std::vector<std::size_t>& pieces) {
  Sha256Context context;
  Sha256Init(context);
  test::FeedPieces(message, pieces, [&](const unsigned char* data, std::uint32_t length) {
    Sha256Update(data, length, context);
  });
  unsigned char digest[32];
  Sha256Final(context, digest);
  return Hex(digest, sizeof digest);
}

std::string Sha256Hex(const Bytes& message) {
  // A single piece covering the whole message, so Sha256Update is called once.
  return Sha256Hex(message, {message.size()});
}

std::string HmacSha256Hex(const Bytes& key, const Bytes& message) {
  unsigned char mac[32];
  HmacSha256(key.data(), static_cast<std::uint32_t>(key.size()), message.data(),
             static_cast<std::uint32_t>(message.size()), mac);
  return Hex(mac, sizeof mac);
}

TEST(Sha256, OneMillionA) {
  const Bytes message(1000000, 'a');
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(Sha256Hex(message), expected);
  // The chunk sizes 1, 63, 64 and 65 sit on and around the 64-byte block, so buffered bytes must
  // carry over between Update calls.
  for (std::size_t chunk : {1, 63, 64, 65, 1000}) {
    // The full chunks plus the remainder add up to the message. For 63 that is 15873 pieces of 63
    // (999999 bytes) and a last piece of 1. For 64 and 1000 the remainder is 0, so the last piece
    // is empty.
    std::vector<std::size_t> pieces(1000000 / chunk, chunk);
    pieces.push_back(1000000 % chunk);
    EXPECT_EQ(Sha256Hex(message, pieces), expected) << "chunks of " << chunk;
  }
}

// Sha256Final writes the bit length from both words: a context that claims
// 2^32 + 5 bytes must not hash like one holding 5.
TEST(Sha256, FinalEncodesTheHighWordOfTheLength) {
  const Bytes tail = test::ToBytes("hello");
  Sha256Context shortContext, longContext;
  Sha256Init(shortContext);
  Sha256Init(longContext);
  // Only the high word differs between the two contexts, so any difference in the digests comes
  // from how Final writes the length.
  longContext.byteCount[1] = 1;
  Sha256Update(tail.data(), 5, shortContext);
  Sha256Update(tail.data(), 5, longContext);
  unsigned char shortDigest[32], longDigest[32];
  Sha256Final(shortContext, shortDigest);
  Sha256Final(longContext, longDigest);
  // Both contexts hash the same five bytes, so equal digests would mean the high word never
  // reached the padding.
  EXPECT_NE(Hex(shortDigest, 32), Hex(longDigest, 32));
}

TEST(Sha256, AcceleratedBlocksMatchPortableBlocks) {
  test::Random random(256);
  // Covers 1 to 8 blocks, so both single-block and multi-block runs of the accelerated path are
  // exercised.
  for (std::uint32_t count = 1; count <= 8; ++count) {
    const Bytes blocks = random.RandomBytes(64 * count);
    // Random chaining words too: the lane shuffles in and out must not depend on the initial ones.
    const Bytes start = random.RandomBytes(32);
    std::uint32_t portable[8];
    std::uint32_t accelerated[8];
    // Both paths start from the same 32 random bytes, read as eight 32-bit chaining words.
    std::memcpy(portable, start.data(), sizeof portable);
    std::memcpy(accelerated, start.data(), sizeof accelerated);
    Sha256BlocksPortable(blocks.data(), count, portable);
    // A false return means the CPU cannot run the accelerated path. GTEST_SKIP leaves the test, so
    // the remaining block counts are not tried either.
    if (!Sha256BlocksAccelerated(blocks.data(), count, accelerated)) {
      GTEST_SKIP() << "no SHA instructions on this CPU";
    }
    // The chaining words are compared as raw bytes in memory order. Both arrays share one layout,
    // so no byte swapping is needed.
    EXPECT_EQ(Hex(reinterpret_cast<unsigned char*>(accelerated), 32),
              Hex(reinterpret_cast<unsigned char*>(portable), 32))
        << count << " blocks";
  }
}

TEST(Sha256, MatchesOpenSslOnLongRandomMessages) {
  test::Random random(4634);
  for (int trial = 0; trial < 20; ++trial) {
    // Each message has a random length below 20000 and is cut into random pieces. ASSERT stops at
    // the first mismatch, with the size and the cut in the message.
    const Bytes message = random.RandomBytes(random.Below(20000));
    const auto pieces = random.RandomPieces(message.size());
    ASSERT_EQ(Sha256Hex(message, pieces), test::OpenSslDigestHex(EVP_sha256(), message))
        << message.size() << " bytes, pieces " << test::PiecesText(pieces);
  }
}

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes message;
  std::string mac;  // case 5 gives only the first 128 bits
};

// RFC 4231 section 4.
std::vector<HmacVector> Rfc4231Vectors() {
  // Fills key4 with the 25 bytes 0x01 to 0x19, in order.
  Bytes key4;
  for (unsigned char b = 0x01; b <= 0x19; ++b) key4.push_back(b);
  return {
      {"case 1", Bytes(20, 0x0b), test::ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", test::ToBytes("Jefe"), test::ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", Bytes(20, 0x0c), test::ToBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", Bytes(131, 0xaa),
       test::ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       test::ToBytes("This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(HmacSha256, Rfc4231Vectors) {
  for (const auto& v : Rfc4231Vectors()) {
    // The MAC is truncated to the expected length. Case 5 gives 32 hex characters, so only the
    // first 16 bytes of its MAC are compared.
    EXPECT_EQ(HmacSha256Hex(v.key, v.message).substr(0, v.mac.size()), v.mac) << v.name;
  }
}

// Keys around the block size: shorter ones are zero-padded, 64 is used as is,
// longer ones are hashed first.
TEST(HmacSha256, KeysAroundTheBlockSizeMatchOpenSsl) {
  test::Random random(2104);
  // Key lengths sit on both sides of 64. Lengths 0 to 63 take zero padding, 64 is used directly,
  // and 65 and 131 are hashed down first.
  for (std::size_t keyLength : {0, 32, 63, 64, 65, 131}) {
    const Bytes key = random.RandomBytes(keyLength);
    // The inner hash covers a 64-byte key block and then the message. A 55-byte message is the
    // longest whose padding and 8-byte length still fit in the second block, and 64 spills into a
    // third.
    for (std::size_t messageLength : {0, 1, 55, 64, 100}) {
      const Bytes message = random.RandomBytes(messageLength);
      EXPECT_EQ(HmacSha256Hex(key, message), test::OpenSslHmacHex(EVP_sha256(), key, message))
          << "key " << keyLength << " bytes, message " << messageLength << " bytes";
    }
  }
}

TEST(HmacSha256, MatchesOpenSslForEveryLengthUpTo300) {
  test::Random random(4231);
  for (std::size_t length = 0; length <= 300; ++length) {
    // Each message length from 0 to 300 gets a fresh random key, so the key length varies across
    // the sweep as well.
    const Bytes key = random.RandomBytes(random.Below(151));
    const Bytes message = random.RandomBytes(length);
    ASSERT_EQ(HmacSha256Hex(key, message), test::OpenSslHmacHex(EVP_sha256(), key, message))
        << "message " << length << " bytes, key " << key.size() << " bytes";
  }
}

}  // namespace
}  // namespace pellix

namespace pellix::test {

// Supplies what the shared Digest typed suite takes from a hash: a seed, the OpenSSL digest to
// compare with, the piecewise hex helper and the known vectors.
struct Sha256Digest {
  static constexpr std::uint32_t kSeed = 1;
  static const EVP_MD* OpenSsl() { return EVP_sha256(); }

  static std::string Hex(const Bytes& message, const std::vector<std::size_t>& pieces) {
    return Sha256Hex(message, pieces);
  }

  // FIPS 180-2 examples.
  static std::vector<DigestVector> Vectors() {
    return {
        {"abc", ToBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"448 bits", ToBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         ToBytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                 "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
  }
};

// Registers the Digest suite for SHA-256 under the prefix Sha256.
INSTANTIATE_TYPED_TEST_SUITE_P(Sha256, Digest, Sha256Digest);

}  // namespace pellix::test
