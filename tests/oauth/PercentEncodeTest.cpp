/*
 * Table-driven gtest checks of the percent encoders from oauth/PercentEncode.h. PercentEncode is
 * checked with its flag either escaping or dropping every byte outside the unreserved set.
 * PercentEncodeEveryByte is checked in Uri and Form styles with either hex case.
 * PercentEncodeFormComponent is checked as decoding form escapes and encoding again. Loop tests
 * sweep every non-NUL byte value, alone and inside a 40-byte run, and a long input checks that the
 * output is not truncated. test::CaseName is passed to each parameterized suite as its name
 * generator.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "oauth/PercentEncode.h"
#include "tests/support/NamedCases.h"

namespace pellix {
namespace {

using test::PrintTo;
using namespace std::string_literals;

// One row for PercentEncode: dropOthers chooses whether bytes outside the unreserved set become
// %XX (false) or are removed (true), e.g. "a b" gives "a%20b" or "ab".
struct EncodeCase {
  const char* name;
  std::string input;
  bool dropOthers;
  std::string expected;
};

class PercentEncodeTable : public testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncodeTable, EncodesAsRfc3986) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(PercentEncode(c.input, c.dropOthers), c.expected);
}

// The StopsAtNul rows use the s suffix so the embedded NUL reaches the encoder, which then stops
// there: "ab\0cd" gives "ab". PercentEncodedAgain shows that input already holding escapes is
// escaped once more: "%41" gives "%2541".
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncodeTable,
    testing::Values(EncodeCase{"Empty", "", false, ""}, EncodeCase{"EmptyDropping", "", true, ""},
                    EncodeCase{"UnreservedPass", "a-Z_0.9~", false, "a-Z_0.9~"},
                    EncodeCase{"UnreservedPassDropping", "a-Z_0.9~", true, "a-Z_0.9~"},
                    EncodeCase{"Blank", "a b", false, "a%20b"},
                    EncodeCase{"BlankDropped", "a b", true, "ab"},
                    EncodeCase{"Base64Symbols", "+/=", false, "%2B%2F%3D"},
                    EncodeCase{"Base64SymbolsDropped", "+/=", true, ""},
                    EncodeCase{"PercentEncodedAgain", "%41", false, "%2541"},
                    EncodeCase{"Asterisk", "*", false, "%2A"},
                    EncodeCase{"AmpersandAndEquals", "&=", false, "%26%3D"},
                    EncodeCase{"HighBytesUnsignedTwoDigits", "\xE3\x81\x82", false, "%E3%81%82"},
                    EncodeCase{"ControlByteLeadingZero", "\x01\x0F", false, "%01%0F"},
                    EncodeCase{"StopsAtNul", "ab\0cd"s, false, "ab"},
                    EncodeCase{"StopsAtNulDropping", "a+\0+b"s, true, "a"}),
    test::CaseName());

// Row for PercentEncodeEveryByte, which encodes a NUL as %00 instead of stopping. Form style turns
// a blank into + and lets * pass while escaping ~, the reverse of Uri for those two characters.
struct EveryByteCase {
  const char* name;
  std::string input;
  PercentStyle style;
  HexCase hexCase;
  std::string expected;
};

class PercentEncodeEveryByteTable : public testing::TestWithParam<EveryByteCase> {};

TEST_P(PercentEncodeEveryByteTable, EncodesInTheStyleAsked) {
  const EveryByteCase& c = GetParam();
  EXPECT_EQ(PercentEncodeEveryByte(c.input, c.style, c.hexCase), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncodeEveryByteTable,
    testing::Values(
        EveryByteCase{"UriKeepsUnreserved", "a-Z_0.9~", PercentStyle::Uri, HexCase::Upper,
                      "a-Z_0.9~"},
        EveryByteCase{"UriBlankAndStar", "a b*", PercentStyle::Uri, HexCase::Upper, "a%20b%2A"},
        EveryByteCase{"UriLowerHex", "\xE3/", PercentStyle::Uri, HexCase::Lower, "%e3%2f"},
        EveryByteCase{"NulEncodedNotAnEnd", "a\0b"s, PercentStyle::Uri, HexCase::Upper, "a%00b"},
        EveryByteCase{"FormKeepsStarNotTilde", "a*~-._", PercentStyle::Form, HexCase::Upper,
                      "a*%7E-._"},
        EveryByteCase{"FormBlankAsPlus", "a b+c", PercentStyle::Form, HexCase::Upper, "a+b%2Bc"},
        EveryByteCase{"FormLowerHex", "=\xFF", PercentStyle::Form, HexCase::Lower, "%3d%ff"}),
    test::CaseName());

// Every byte either passes or is escaped with exactly "%" and two upper-case digits.
TEST(PercentEncode, EveryByteEscapedOrPassed) {
  // The expectation is derived from UnreservedChars, and the size check below pins that set to 66
  // characters: 26 + 26 letters, 10 digits and 4 marks.
  const std::string unreserved(UnreservedChars);
  // Starts at 1 because a NUL ends the input for PercentEncode, as the StopsAtNul rows show.
  for (int byte = 1; byte < 256; ++byte) {
    const std::string input(1, static_cast<char>(byte));
    char escaped[4];
    // "%%%02X" writes a literal % and the byte as two upper-case hex digits with a leading zero,
    // so byte 1 gives "%01" and 255 gives "%FF". Four chars hold those three plus the terminator.
    std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
    const bool passes = unreserved.find(static_cast<char>(byte)) != std::string::npos;
    EXPECT_EQ(PercentEncode(input, false), passes ? input : std::string(escaped)) << byte;
    EXPECT_EQ(PercentEncode(input, true), passes ? input : std::string()) << byte;
  }
  EXPECT_EQ(unreserved.size(), 66u);
}

// Long runs of unreserved bytes are checked sixteen at a time: every byte,
// at every place of a block and across a block's end, is still escaped or
// passed on its own, by both encoders.
TEST(PercentEncode, EveryByteAtEveryPlaceOfALongRun) {
  const std::string unreserved(UnreservedChars);
  for (int byte = 1; byte < 256; ++byte) {
    const bool passes = unreserved.find(static_cast<char>(byte)) != std::string::npos;
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
    // 40 positions cover every place in two 16-byte blocks and the 8-byte tail after them.
    for (std::size_t at = 0; at < 40; ++at) {
      // The filler 'k' is unreserved, so the expected text differs from the input only at position
      // at.
      std::string input(40, 'k');
      input[at] = static_cast<char>(byte);
      std::string expected = input;
      if (!passes) expected.replace(at, 1, escaped);
      ASSERT_EQ(PercentEncode(input, false), expected) << byte << " at " << at;
      if (byte == '%' || byte == '+') continue;  // a form gives these a meaning
      std::string form;
      // For every byte other than % and +, the form encoder must give exactly what plain
      // PercentEncode gives. A fresh form string is used for each position because the encoder
      // appends.
      PercentEncodeFormComponent(input, form);
      ASSERT_EQ(form, expected) << byte << " at " << at;
    }
  }
}

// Far beyond the old fixed buffers of 1024 and 4096 bytes: nothing is cut.
TEST(PercentEncode, LongTextIsNotCut) {
  std::string input;
  // Each repetition is 4 bytes that encode to 10 characters (6 for the two high bytes, 3 for the
  // blank, 1 for x), so 2000 repetitions must give 20000.
  for (int i = 0; i < 2000; ++i) input += "\xC3\xA9 x";
  const std::string encoded = PercentEncode(input, false);
  ASSERT_EQ(encoded.size(), 2000u * 10u);
  for (std::size_t i = 0; i < encoded.size(); i += 10) {
    ASSERT_EQ(encoded.compare(i, 10, "%C3%A9%20x"), 0) << i;
  }
}

TEST(PercentEncode, AppendsToWhatTheOutputHolds) {
  std::string output = "key=";
  // The overload taking an output string appends to it. The dropping call below removes the +,
  // leaving only "c" to append.
  PercentEncode("a b", output, false);
  PercentEncode("+c", output, true);
  EXPECT_EQ(output, "key=a%20bc");
}

// formEncoded is form-encoded text. The expected output is that text decoded (+ as blank, %XX as
// the byte) and encoded again with upper-case escapes.
struct FormCase {
  const char* name;
  std::string formEncoded;
  std::string expected;
};

class FormComponentTable : public testing::TestWithParam<FormCase> {};

TEST_P(FormComponentTable, DecodesThenEncodes) {
  std::string output;
  PercentEncodeFormComponent(GetParam().formEncoded, output);
  EXPECT_EQ(output, GetParam().expected);
}

// A % not followed by two hex digits stays literal and is itself encoded as %25, and scanning
// resumes at the next byte, so "%%41" gives "%25" and then "A".
INSTANTIATE_TEST_SUITE_P(
    Cases, FormComponentTable,
    testing::Values(FormCase{"Empty", "", ""}, FormCase{"PlusIsBlank", "a+b", "a%20b"},
                    FormCase{"EscapedBlank", "a%20b", "a%20b"},
                    FormCase{"EscapedPlus", "%2B", "%2B"},
                    FormCase{"LowerCaseHexBecomesUpper", "%e3%81%82", "%E3%81%82"},
                    FormCase{"EscapedUnreservedIsDecoded", "%7e%2D%5F%41", "~-_A"},
                    FormCase{"ReservedLeftRawGetsEscaped", "*!'()", "%2A%21%27%28%29"},
                    FormCase{"EscapedNulKept", "a%00b", "a%00b"},
                    FormCase{"LonePercentIsLiteral", "100%", "100%25"},
                    FormCase{"ShortEscapeIsLiteral", "%4", "%254"},
                    FormCase{"BadHexIsLiteral", "%zz%4g", "%25zz%254g"},
                    FormCase{"EscapeAfterBadOne", "%%41", "%25A"}),
    test::CaseName());

}  // namespace
}  // namespace pellix
