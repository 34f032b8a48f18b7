/*
 * Checks Base64Encode and Base64Text against the RFC 4648 vectors, bytes above 0x7F and NUL bytes,
 * and OpenSSL's encoding of random inputs of every length up to 300. The output-size suite fills a
 * buffer with a marker byte before encoding, then requires exactly the expected prefix and the
 * marker everywhere after it. Together these pin down the bounded-buffer rule that HmacSha1Base64
 * depends on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/Base64.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedCases.h"

namespace pellix {
namespace {

using test::Bytes;
using test::PrintTo;

struct Rfc4648Vector {
  const char* input;
  const char* encoded;
};

// RFC 4648 section 10.
constexpr Rfc4648Vector kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
  for (const auto& vector : kRfc4648Vectors) {
    SCOPED_TRACE(vector.input);
    EXPECT_EQ(Base64Text(vector.input), vector.encoded);

    // Sixteen bytes hold the longest vector, 8 characters, plus its NUL. The '#' fill means any
    // NUL that EXPECT_STREQ finds was written by the encoder.
    char output[16];
    std::memset(output, '#', sizeof output);
    Base64Encode(reinterpret_cast<const unsigned char*>(vector.input),
                 static_cast<std::uint32_t>(std::strlen(vector.input)), output, sizeof output);
    EXPECT_STREQ(output, vector.encoded);
  }
}

// Input comes as char, which is signed on common platforms, yet the alphabet must be indexed as
// 0..255. The string's length, not an embedded NUL, must end the input.
TEST(Base64, BytesAreUnsignedAndNulIsData) {
  EXPECT_EQ(Base64Text("\xff"), "/w==");  // entries 63 and 48
  EXPECT_EQ(Base64Text(std::string("\0\0\0", 3)), "AAAA");
  EXPECT_EQ(Base64Text(std::string("a\0b", 3)), "YQBi");
  // 0xFB 0xFF 0xBF split into six-bit groups gives 62, 63, 62, 63: the alphabet's two
  // non-alphanumeric characters.
  EXPECT_EQ(Base64Text("\xfb\xff\xbf"), "+/+/");
}

// The output-size contract: the first min(outputSize, L) characters, the NUL
// only when outputSize > L, and no other byte of the buffer changed.
struct SizeCase {
  const char* name;
  Bytes input;
  std::uint32_t outputSize;
  std::string written;  // exactly the bytes expected at the start of the buffer
};

class Base64OutputSize : public testing::TestWithParam<SizeCase> {};

TEST_P(Base64OutputSize, WritesExactlyThePrefix) {
  const SizeCase& c = GetParam();
  // 0x7F is neither a Base64 character nor NUL, so any byte the encoder writes differs from it.
  constexpr char kUntouched = '\x7f';
  char buffer[80];
  std::memset(buffer, kUntouched, sizeof buffer);

  Base64Encode(c.input.data(), static_cast<std::uint32_t>(c.input.size()), buffer, c.outputSize);

  EXPECT_EQ(std::string(buffer, c.written.size()), c.written);
  // ASSERT stops at the first stray byte, so one overrun is reported once and not for every byte
  // after it.
  for (std::size_t i = c.written.size(); i < sizeof buffer; ++i) {
    ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " was written";
  }
}

// 20 = 6 × 3 + 2: six full groups and one group of two bytes, which gives 7 × 4 = 28 characters
// with a single "=".
const Bytes kTwentyBytes(20, 0xA5);

// Each case sits at a boundary of the encoded length L. For "foobar", L is 8: room 0 writes
// nothing, room 5 gives "Zm9vY", room 8 gives the 8 characters without a NUL, and room 9 or more
// adds the NUL and nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64OutputSize,
    testing::Values(
        SizeCase{"EmptyInputNoRoom", {}, 0, ""},
        SizeCase{"EmptyInputGivesOnlyNul", {}, 1, std::string(1, '\0')},
        SizeCase{"NoRoomWritesNothing", test::ToBytes("foobar"), 0, ""},
        SizeCase{"RoomBelowLengthCutsInsideGroup", test::ToBytes("foo"), 2, "Zm"},
        SizeCase{"RoomBelowLengthCutsInsidePadding", test::ToBytes("f"), 3, "Zg="},
        SizeCase{"RoomBelowLengthCutsAtGroupEnd", test::ToBytes("foobar"), 4, "Zm9v"},
        SizeCase{"RoomBelowLengthSecondGroup", test::ToBytes("foobar"), 5, "Zm9vY"},
        SizeCase{"RoomEqualToLengthNoNul", test::ToBytes("foobar"), 8, "Zm9vYmFy"},
        SizeCase{"RoomEqualToLengthWithPaddingNoNul", test::ToBytes("fooba"), 8, "Zm9vYmE="},
        SizeCase{"RoomOneAboveLengthAddsNul", test::ToBytes("foobar"), 9,
                 std::string("Zm9vYmFy\0", 9)},
        SizeCase{"LargeRoomStopsAfterNul", test::ToBytes("fo"), 80, std::string("Zm8=\0", 5)},
        // What HmacSha1Base64 does with a MAC: 28 characters, "=" last, NUL 29th.
        SizeCase{"MacSizedInput", kTwentyBytes, 64,
                 std::string("paWlpaWlpaWlpaWlpaWlpaWlpaU=\0", 29)}),
    test::CaseName());

// Independent encoder: every length 0..300 with random content.
TEST(Base64, MatchesOpenSslForEveryLengthUpTo300) {
  test::Random random(4648);
  for (std::size_t length = 0; length <= 300; ++length) {
    const Bytes input = random.RandomBytes(length);
    // The bytes are viewed in place with their length, so NULs in the random data count as data.
    const std::string_view text(reinterpret_cast<const char*>(input.data()), length);
    EXPECT_EQ(Base64Text(text), test::OpenSslBase64(text)) << "length " << length;
  }
}

}  // namespace
}  // namespace pellix
