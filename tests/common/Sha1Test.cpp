/*
 * Checks the project's SHA-1 and HMAC-SHA-1 against known vectors and against OpenSSL. The helpers
 * drive Sha1Init, Sha1Update and Sha1Final in that order, feeding a message in chosen pieces, so
 * one digest is checked over many splits. The buffering tests read the fields of Sha1Context to
 * pin down when bytes wait and when whole blocks get hashed, and others set the byte counts
 * directly to test the carry and the length encoding. HmacSha1Base64 is checked for writing
 * exactly 28 characters and a NUL, and for stopping text and key at a NUL. At the end, SHA-1 is
 * plugged into the shared typed digest suite.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "common/Base64.h"
#include "common/Sha1.h"
#include "tests/common/DigestTypedTest.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedCases.h"

namespace pellix {
namespace {

using test::Bytes;
using test::DigestVector;
using test::Hex;
using test::PrintTo;

// Each length in pieces is handed to Sha1Update in turn, and the 20-byte digest comes back as 40
// hex characters.
std::string Sha1Hex(const Bytes& message, const std::vector<std::size_t>& pieces) {
  Sha1Context context;
  Sha1Init(context);
  test::FeedPieces(message, pieces, [&](const unsigned char* data, std::uint32_t length) {
    Sha1Update(data, length, context);
  });
  unsigned char digest[20];
  Sha1Final(context, digest);
  return Hex(digest, sizeof digest);
}

// One piece holding the whole message.
std::string Sha1Hex(const Bytes& message) {
  return Sha1Hex(message, {message.size()});
}

// The lengths are cast to 32 bits, and every test input stays far below that limit.
std::string HmacSha1Hex(const Bytes& key, const Bytes& message) {
  unsigned char mac[20];
  HmacSha1(key.data(), static_cast<std::uint32_t>(key.size()), message.data(),
           static_cast<std::uint32_t>(message.size()), mac);
  return Hex(mac, sizeof mac);
}

// The same million bytes go in whole, byte by byte, and in fixed chunks. The remainder is always
// pushed: for 63 that is 15873 pieces and then 1 byte, while for 64 and 1000 it is a piece of
// length 0.
TEST(Sha1, OneMillionA) {
  const Bytes message(1000000, 'a');
  const std::string expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
  EXPECT_EQ(Sha1Hex(message), expected);
  EXPECT_EQ(Sha1Hex(message, std::vector<std::size_t>(1000000, 1)), expected);
  for (std::size_t chunk : {63, 64, 65, 1000}) {
    std::vector<std::size_t> pieces(1000000 / chunk, chunk);
    pieces.push_back(1000000 % chunk);
    EXPECT_EQ(Sha1Hex(message, pieces), expected) << "chunks of " << chunk;
  }
}

// The buffering rules: at most 64 bytes wait between calls, and a complete
// waiting block stays unhashed until more input or Sha1Final.
struct BufferingCase {
  const char* name;
  std::vector<std::size_t> pieces;
  std::uint32_t waiting;  // bufferedLength after the updates
  std::uint32_t hashed;   // byteCount after the updates
};

class Sha1Buffering : public testing::TestWithParam<BufferingCase> {};

// Trace of FullWaitingBlockHashedWhenMoreComes: after 1 and 63 bytes, all 64 wait and byteCount
// stays 0. The next byte hashes that block, so 64 are counted and 1 waits. The waiting bytes must
// be the ones right after those hashed.
TEST_P(Sha1Buffering, KeepsTheWaitingBytesAndTheDigest) {
  const BufferingCase& c = GetParam();
  std::size_t total = 0;
  for (std::size_t piece : c.pieces) total += piece;
  const Bytes message = test::PatternBytes(total);

  Sha1Context context;
  Sha1Init(context);
  test::FeedPieces(message, c.pieces, [&](const unsigned char* data, std::uint32_t length) {
    Sha1Update(data, length, context);
  });
  EXPECT_EQ(context.bufferedLength, c.waiting);
  // byteCount counts bytes hashed, not bytes fed, and these cases never reach the high word.
  EXPECT_EQ(context.byteCount[0], c.hashed);
  EXPECT_EQ(context.byteCount[1], 0u);
  EXPECT_EQ(std::memcmp(context.buffer, message.data() + c.hashed, c.waiting), 0);

  unsigned char digest[20];
  Sha1Final(context, digest);
  // Whatever the split, the digest must match OpenSSL's.
  EXPECT_EQ(Hex(digest, 20), test::OpenSslDigestHex(EVP_sha1(), message));
}

// In BufferFullThenDirectBlocks, 10 + 251 = 261 bytes arrive: four blocks, 256 bytes, are hashed
// and 5 wait. In SixtyThreeTwoSixtyFour, 65 bytes give 64 hashed and 1 waiting, and 64 more give
// 128 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sha1Buffering,
    testing::Values(BufferingCase{"FiftyFiveWait", {55}, 55, 0},
                    BufferingCase{"WholeBlockHashedFromInput", {64}, 0, 64},
                    BufferingCase{"OneThenSixtyThreeLeaveAFullBlockWaiting", {1, 63}, 64, 0},
                    BufferingCase{"FullWaitingBlockHashedWhenMoreComes", {1, 63, 1}, 1, 64},
                    BufferingCase{"TwoWholeBlocks", {64, 64}, 0, 128},
                    BufferingCase{"SixtyThreeTwoSixtyFour", {63, 2, 64}, 1, 128},
                    BufferingCase{"BufferFilledToTwoBlocks", {10, 118}, 0, 128},
                    BufferingCase{"BufferFullThenDirectBlocks", {10, 118 + 128 + 5}, 5, 256}),
    test::CaseName());

TEST(Sha1, ProcessBlocksCarriesIntoTheHighWord) {
  Sha1Context context;
  Sha1Init(context);
  // 0xFFFFFFC0 + 64 = 2^32, so the low word wraps to 0 and the carry makes the high word 1.
  context.byteCount[0] = 0xFFFFFFC0u;
  const Bytes block = test::PatternBytes(64);
  Sha1ProcessBlocks(block.data(), 64, context);
  EXPECT_EQ(context.byteCount[0], 0u);
  EXPECT_EQ(context.byteCount[1], 1u);
}

// Sha1Final writes the bit length from both words: a context that claims
// 2^32 + 5 bytes must not hash like one holding 5.
TEST(Sha1, FinalEncodesTheHighWordOfTheLength) {
  const Bytes tail = test::ToBytes("hello");
  Sha1Context shortContext, longContext;
  Sha1Init(shortContext);
  Sha1Init(longContext);
  // Only the high word differs, and both contexts then take the same 5 bytes.
  longContext.byteCount[1] = 1;
  Sha1Update(tail.data(), 5, shortContext);
  Sha1Update(tail.data(), 5, longContext);
  unsigned char shortDigest[20], longDigest[20];
  Sha1Final(shortContext, shortDigest);
  Sha1Final(longContext, longDigest);
  EXPECT_NE(Hex(shortDigest, 20), Hex(longDigest, 20));
}

// Both start from SHA-1's standard initial state, and every count from 1 to 8 blocks is compared.
// The whole test is skipped at its first pass if the CPU lacks the instructions.
TEST(Sha1, AcceleratedBlocksMatchPortableBlocks) {
  test::Random random(180);
  for (std::uint32_t count = 1; count <= 8; ++count) {
    const Bytes blocks = random.RandomBytes(64 * count);
    std::uint32_t portable[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::uint32_t accelerated[5];
    std::memcpy(accelerated, portable, sizeof portable);
    Sha1BlocksPortable(blocks.data(), count, portable);
    if (!Sha1BlocksAccelerated(blocks.data(), count, accelerated)) {
      GTEST_SKIP() << "no SHA instructions on this CPU";
    }
    EXPECT_EQ(Hex(reinterpret_cast<unsigned char*>(accelerated), 20),
              Hex(reinterpret_cast<unsigned char*>(portable), 20))
        << count << " blocks";
  }
}

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes message;
  std::string mac;
};

// RFC 2202 section 3 (test case 5 with the untruncated MAC).
std::vector<HmacVector> Rfc2202Vectors() {
  Bytes key4;
  // Key bytes 0x01 through 0x19, 25 in all.
  for (unsigned char b = 0x01; b <= 0x19; ++b) key4.push_back(b);
  return {
      {"case 1", Bytes(20, 0x0b), test::ToBytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"case 2", test::ToBytes("Jefe"), test::ToBytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"case 4", key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"case 5", Bytes(20, 0x0c), test::ToBytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"case 6", Bytes(80, 0xaa),
       test::ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"case 7", Bytes(80, 0xaa),
       test::ToBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

TEST(HmacSha1, Rfc2202Vectors) {
  for (const auto& v : Rfc2202Vectors()) {
    EXPECT_EQ(HmacSha1Hex(v.key, v.message), v.mac) << v.name;
  }
}

// Keys around the block size: shorter ones are zero-padded, 64 is used as is,
// longer ones are hashed first.
TEST(HmacSha1, KeysAroundTheBlockSizeMatchOpenSsl) {
  test::Random random(2104);
  // Lengths around the 64-byte block, including an empty key.
  for (std::size_t keyLength : {0, 20, 63, 64, 65, 80}) {
    const Bytes key = random.RandomBytes(keyLength);
    for (std::size_t messageLength : {0, 1, 55, 64, 100}) {
      const Bytes message = random.RandomBytes(messageLength);
      EXPECT_EQ(HmacSha1Hex(key, message), test::OpenSslHmacSha1Hex(key, message))
          << "key " << keyLength << " bytes, message " << messageLength << " bytes";
    }
  }
}

// A 64-byte key must not hash like its own digest, while a 65-byte key must, because only keys
// longer than a block are replaced by their digest.
TEST(HmacSha1, OnlyKeysLongerThanTheBlockAreHashedFirst) {
  const Bytes message = test::ToBytes("message");
  for (std::size_t keyLength : {64, 65}) {
    const Bytes key = test::PatternBytes(keyLength);
    unsigned char keyDigest[20];
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(key.data(), static_cast<std::uint32_t>(keyLength), context);
    Sha1Final(context, keyDigest);
    const bool sameAsDigestKey =
        HmacSha1Hex(key, message) == HmacSha1Hex(Bytes(keyDigest, keyDigest + 20), message);
    EXPECT_EQ(sameAsDigestKey, keyLength > 64) << "key " << keyLength << " bytes";
  }
}

// Every message length from 0 to 300 crosses several block edges. ASSERT stops at the first
// mismatch instead of reporting hundreds.
TEST(HmacSha1, MatchesOpenSslForEveryLengthUpTo300) {
  test::Random random(2202);
  for (std::size_t length = 0; length <= 300; ++length) {
    const Bytes key = random.RandomBytes(random.Below(151));
    const Bytes message = random.RandomBytes(length);
    ASSERT_EQ(HmacSha1Hex(key, message), test::OpenSslHmacSha1Hex(key, message))
        << "message " << length << " bytes, key " << key.size() << " bytes";
  }
}

// Runs HmacSha1Base64 into a buffer whose bytes after the 29th must survive.
std::string HmacBase64(const char* text, const char* key) {
  // Filling with 0x7f reveals any write past byte 28: a 20-byte MAC in base64 is 28 characters,
  // plus the terminating NUL.
  char output[64];
  std::memset(output, '\x7f', sizeof output);
  HmacSha1Base64(text, key, output);
  for (std::size_t i = 29; i < sizeof output; ++i) {
    EXPECT_EQ(output[i], '\x7f') << "byte " << i << " was written";
  }
  EXPECT_EQ(output[28], '\0');
  return std::string(output, std::strlen(output));
}

std::string OpenSslHmacBase64(std::string_view text, std::string_view key) {
  const std::string hex = test::OpenSslHmacSha1Hex(test::ToBytes(key), test::ToBytes(text));
  std::string mac;
  // The hex string is turned back into raw bytes, two digits per byte.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    mac += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return Base64Text(mac);
}

TEST(HmacSha1Base64, TextIsMessageAndKeyIsKey) {
  // The expected string is the base64 of the "Jefe" vector's MAC, and swapping the arguments must
  // change it, which shows the first argument is the message.
  EXPECT_EQ(HmacBase64("what do ya want for nothing?", "Jefe"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  EXPECT_NE(HmacBase64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

TEST(HmacSha1Base64, TwentyEightCharactersForAnyTextAndKey) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"", ""},
      {"", "key"},
      {"text", ""},
      {"POST&http%3A%2F%2Fapi.example.com%2F1%2Fstatuses%2Fupdate.xml&status%3Dhi", "cs&ts"},
      {"\xe3\x81\x82\xff\x80", "\x81\xfe"},
  };
  for (const auto& c : cases) {
    const std::string result = HmacBase64(c.text, c.key);
    // 20 bytes are six 3-byte groups and 2 left over, so 28 characters ending in one '='.
    EXPECT_EQ(result.size(), 28u);
    EXPECT_EQ(result.back(), '=');
    EXPECT_EQ(result, OpenSslHmacBase64(c.text, c.key)) << "text \"" << c.text << "\"";
  }
}

TEST(HmacSha1Base64, NulEndsTextAndKey) {
  // The arrays hold bytes after the NUL, and the result must be as if they were absent.
  const char text[] = "abc\0def";
  const char key[] = "k\0ey";
  EXPECT_EQ(HmacBase64(text, key), HmacBase64("abc", "k"));
  EXPECT_EQ(HmacBase64(text, key), OpenSslHmacBase64("abc", "k"));
}

}  // namespace
}  // namespace pellix

namespace pellix::test {

// Plugs SHA-1 into the shared Digest typed suite, with Hex reusing the piecewise helper above.
struct Sha1Digest {
  static constexpr std::uint32_t kSeed = 1;
  static const EVP_MD* OpenSsl() { return EVP_sha1(); }

  static std::string Hex(const Bytes& message, const std::vector<std::size_t>& pieces) {
    return Sha1Hex(message, pieces);
  }

  // FIPS 180 examples.
  static std::vector<DigestVector> Vectors() {
    return {
        {"abc", ToBytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"448 bits", ToBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"896 bits",
         ToBytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                 "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
         "a49b2446a02c645bf419f995b67091253a04a259"},
    };
  }
};

// Runs the shared Digest suite with these SHA-1 traits.
INSTANTIATE_TYPED_TEST_SUITE_P(Sha1, Digest, Sha1Digest);

}  // namespace pellix::test
