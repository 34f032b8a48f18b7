/*
 * Checks the MD5 context routines and the Md5Hex text helper against OpenSSL's MD5 and the RFC
 * 1321 texts. It covers the bit-count carry, wiping on finish, hex form, NUL termination and high
 * bytes. Md5Digest then plugs MD5 into the shared typed Digest suite: it supplies a seed, the
 * OpenSSL reference, a hash built from message pieces fed one Update at a time, and the RFC
 * vectors.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "common/Md5.h"
#include "tests/common/DigestTypedTest.h"
#include "tests/support/CodecOracles.h"

namespace pellix {
namespace {

using test::Bytes;
using test::DigestVector;
using test::Hex;

TEST(Md5, UpdateCarriesTheBitCountIntoTheHighWord) {
  Md5Context context;
  Md5Init(context);
  context.count[0] = 0xFFFFFE00u;  // 64-byte aligned, so nothing waits in the buffer
  const Bytes block(64, 'x');
  // The 64 bytes add 512 bits, and 0xFFFFFE00 + 0x200 wraps the low word to 0, so the carry must
  // land in count[1] as 1.
  Md5Update(context, block.data(), 64);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, FinalZeroesTheWholeContext) {
  Md5Context context;
  Md5Init(context);
  const Bytes message = test::ToBytes("some bytes that stay in the buffer");
  Md5Update(context, message.data(), static_cast<std::uint32_t>(message.size()));
  unsigned char digest[16];
  // The digest still matches OpenSSL, so the wipe happens only after the result is written, and it
  // clears the buffered bytes too.
  Md5Final(digest, context);

  Md5Context zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
  EXPECT_EQ(Hex(digest, 16), test::OpenSslDigestHex(EVP_md5(), message));
}

// Md5Hex is what the two programs compare byte for byte (the stored ID_Pass),
// so its form is checked against OpenSSL formatted as "%02x" per byte.
TEST(Md5Hex, ThirtyTwoLowerCaseDigitsForEveryLengthUpTo300) {
  // A fixed seed makes any failing length reproducible, and lengths 0 to 300 cross the 56-byte
  // padding point and 64-byte block edges several times.
  test::Random random(16);
  for (std::size_t length = 0; length <= 300; ++length) {
    Bytes message = random.RandomBytes(length);
    for (auto& b : message) b = b == 0 ? 1 : b;  // Md5Hex stops at a NUL
    const std::string text(message.begin(), message.end());

    const std::string hex = Md5Hex(text.c_str());
    ASSERT_EQ(hex, test::OpenSslDigestHex(EVP_md5(), message)) << length << " bytes";
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

TEST(Md5Hex, Rfc1321Texts) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5Hex, SmallDigestBytesKeepTheirLeadingZero) {
  // MD5("a") starts with the byte 0x0c.
  EXPECT_EQ(Md5Hex("a").substr(0, 2), "0c");
  // Two digits per byte give 32 characters, with no digit dropped.
  EXPECT_EQ(Md5Hex("a").size(), 32u);
}

TEST(Md5Hex, NulEndsTheText) {
  const char text[] = "dXNlcjpwYXNz\0trailing";
  // The array holds more after the NUL, but only the text before it is hashed.
  EXPECT_EQ(Md5Hex(text), Md5Hex("dXNlcjpwYXNz"));
}

TEST(Md5Hex, HighBytesAreUnsigned) {
  const Bytes bytes = {0x80, 0xa0, 0xe3, 0x81, 0x82, 0xff};
  const std::string text(bytes.begin(), bytes.end());
  // Bytes of 0x80 and above must hash as their unsigned values to match OpenSSL over the same
  // bytes.
  EXPECT_EQ(Md5Hex(text.c_str()), test::OpenSslDigestHex(EVP_md5(), bytes));
}

}  // namespace
}  // namespace pellix

namespace pellix::test {

struct Md5Digest {
  static constexpr std::uint32_t kSeed = 1321;
  static const EVP_MD* OpenSsl() { return EVP_md5(); }

  static std::string Hex(const Bytes& message, const std::vector<std::size_t>& pieces) {
    Md5Context context;
    Md5Init(context);
    // Each piece is passed to its own Md5Update call, so split points inside and across blocks
    // must give the same digest as one call.
    FeedPieces(message, pieces, [&](const unsigned char* data, std::uint32_t length) {
      Md5Update(context, data, length);
    });
    unsigned char digest[16];
    Md5Final(digest, context);
    return test::Hex(digest, sizeof digest);
  }

  // RFC 1321 appendix A.5.
  static std::vector<DigestVector> Vectors() {
    return {
        {"empty", {}, "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", ToBytes("a"), "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", ToBytes("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", ToBytes("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", ToBytes("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumerics", ToBytes("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"digits",
         ToBytes("1234567890123456789012345678901234567890"
                 "1234567890123456789012345678901234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Md5, Digest, Md5Digest);

}  // namespace pellix::test
