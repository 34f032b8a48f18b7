// UTF-8 reading and the JSON and XML writers, by table, and against Python's
// own decoder, JSON parser and XML parser as independent readers.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/TextCodec.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedCases.h"

namespace pellix {
namespace {

using namespace std::string_literals;
using test::PrintTo;

// ---- Reading UTF-8 ------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string text;
  CodePoint first;  // what DecodeUtf8 reads at 0
  bool valid;       // IsValidUtf8 of the whole text
};

class DecodeUtf8Test : public ::testing::TestWithParam<DecodeCase> {};

// Checks only the first sequence's decoding, then whether the whole text is valid.
TEST_P(DecodeUtf8Test, ReadsWellFormedSequencesOnly) {
  const DecodeCase& c = GetParam();
  const CodePoint point = DecodeUtf8(c.text, 0);
  EXPECT_EQ(point.ok, c.first.ok);
  // Every refused case expects length 1: a bad sequence costs one byte. For example, CutShort
  // "\xE2\x82" reads with length 1 and not 2.
  EXPECT_EQ(point.length, c.first.length);
  // The value is compared only when the read succeeded, since the refused cases give no value to
  // match.
  if (c.first.ok) {
    EXPECT_EQ(point.value, c.first.value);
  }
  // Checks the whole text, so BadByteLater reads a good first point and is still invalid.
  EXPECT_EQ(IsValidUtf8(c.text), c.valid);
}

// RFC 3629 section 4's table, its edges, and what lies just outside them.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8Test,
    ::testing::Values(DecodeCase{"Ascii", "A", {U'A', 1, true}, true},
                      DecodeCase{"Nul", "\0"s, {0, 1, true}, true},
                      DecodeCase{"TwoBytesLowest", "\xC2\x80", {0x80, 2, true}, true},
                      DecodeCase{"TwoBytesHighest", "\xDF\xBF", {0x7FF, 2, true}, true},
                      DecodeCase{"ThreeBytesLowest", "\xE0\xA0\x80", {0x800, 3, true}, true},
                      DecodeCase{"BeforeSurrogates", "\xED\x9F\xBF", {0xD7FF, 3, true}, true},
                      DecodeCase{"AfterSurrogates", "\xEE\x80\x80", {0xE000, 3, true}, true},
                      DecodeCase{"Bom", "\xEF\xBB\xBF", {0xFEFF, 3, true}, true},
                      DecodeCase{"FourBytesLowest", "\xF0\x90\x80\x80", {0x10000, 4, true}, true},
                      DecodeCase{"Highest", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, true},
                      DecodeCase{"OverlongSlash", "\xC0\xAF", {0, 1, false}, false},
                      DecodeCase{"OverlongC1", "\xC1\xBF", {0, 1, false}, false},
                      DecodeCase{"OverlongThreeBytes", "\xE0\x9F\xBF", {0, 1, false}, false},
                      DecodeCase{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", {0, 1, false}, false},
                      DecodeCase{"HighSurrogate", "\xED\xA0\x80", {0, 1, false}, false},
                      DecodeCase{"LowSurrogate", "\xED\xBF\xBF", {0, 1, false}, false},
                      DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", {0, 1, false}, false},
                      DecodeCase{"LeadF5", "\xF5\x80\x80\x80", {0, 1, false}, false},
                      DecodeCase{"LoneContinuation", "\x80", {0, 1, false}, false},
                      DecodeCase{"CutShort", "\xE2\x82", {0, 1, false}, false},
                      DecodeCase{"ContinuationMissing", "\xC3(", {0, 1, false}, false},
                      DecodeCase{"BadByteLater", "ok\xFF", {U'o', 1, true}, false},
                      DecodeCase{"FE", "\xFE", {0, 1, false}, false}),
    test::CaseName());

TEST(AppendUtf8, WritesWhatDecodeReads) {
  // The lowest and highest code point of each encoded length, plus the two neighbours of the
  // surrogate range.
  for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000',
                           U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string text;
    AppendUtf8(text, c);
    const CodePoint point = DecodeUtf8(text, 0);
    EXPECT_TRUE(point.ok) << static_cast<unsigned>(c);
    EXPECT_EQ(point.value, c);
    // The decoded length must equal the bytes written, so AppendUtf8 emits exactly one sequence.
    EXPECT_EQ(point.length, text.size());
  }
}

// ---- Writing JSON and XML -------------------------------------------------------

struct WriteCase {
  const char* name;
  std::string text;
  std::string json;  // JsonString
  std::string xml;   // XmlText
};

class TextWritersTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TextWritersTest, EscapeWhatTheFormReserves) {
  EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
  EXPECT_EQ(XmlText(GetParam().text), GetParam().xml);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextWritersTest,
    ::testing::Values(WriteCase{"Empty", "", R"("")", ""},
                      WriteCase{"Plain", "hello", R"("hello")", "hello"},
                      WriteCase{"Markup", R"(a & <b> "c" 'd')", R"("a & <b> \"c\" 'd'")",
                                "a &amp; &lt;b&gt; \"c\" 'd'"},
                      WriteCase{"Backslash", R"(C:\x)", R"("C:\\x")", R"(C:\x)"},
                      WriteCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", "&#10;&#13;\t"},
                      WriteCase{"OtherControls", "\0\x01\x1F\x7F"s,
                                R"("\u0000\u0001\u001f)"
                                "\x7F\"",
                                "\x7F"},
                      WriteCase{"Unicode", "caf\xC3\xA9 \xF0\x9F\x9A\xAB",
                                "\"caf\xC3\xA9 \xF0\x9F\x9A\xAB\"", "caf\xC3\xA9 \xF0\x9F\x9A\xAB"},
                      WriteCase{"NotCharactersInXml",
                                "a\xEF\xBF\xBE"
                                "b\xEF\xBF\xBF"
                                "c",
                                "\"a\xEF\xBF\xBE"
                                "b\xEF\xBF\xBF"
                                "c\"",
                                "abc"},
                      WriteCase{"BadBytesBecomeReplacement",
                                "a\xFF"
                                "b\xC0\xAF",
                                "\"a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD\xEF\xBF\xBD\"",
                                "a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD\xEF\xBF\xBD"}),
    test::CaseName());

// ---- Python as the independent reader ----------------------------------------------

std::string Hex(const std::string& bytes) {
  // Hex carries any bytes, NUL and quotes included, through the shell command line as plain
  // characters.
  return test::Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Texts made of pieces that try each rule: ASCII with the reserved
// characters, controls, well-formed sequences of each length, and the bytes
// that break a sequence.
std::vector<std::string> OracleTexts() {
  // The valid pieces sit at sequence edges and around the surrogates. The invalid ones are lone
  // continuations, overlong and cut-short leads, a surrogate, a value above U+10FFFF and bytes
  // that never start a sequence.
  const std::vector<std::string> pieces = {"a",
                                           " ",
                                           "\"",
                                           "\\",
                                           "&",
                                           "<",
                                           ">",
                                           "'",
                                           "/",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\x01",
                                           "\x1F",
                                           "\x7F",
                                           "\0"s,
                                           "\xC2\x80",
                                           "\xC3\xA9",
                                           "\xDF\xBF",
                                           "\xE0\xA0\x80",
                                           "\xE2\x80\xA8",
                                           "\xED\x9F\xBF",
                                           "\xEE\x80\x80",
                                           "\xEF\xBF\xBD",
                                           "\xEF\xBF\xBE",
                                           "\xF0\x90\x80\x80",
                                           "\xF0\x9F\x9A\xAB",
                                           "\xF4\x8F\xBF\xBF",
                                           "\x80",
                                           "\xBF",
                                           "\xC0",
                                           "\xC1\xBF",
                                           "\xE0\x9F",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xF5",
                                           "\xFF",
                                           "\xE2\x82"};
  // A fixed seed, so every run builds the same texts.
  test::Random random(20261218);
  // Each piece is first tried alone, then 400 random concatenations of at least one piece are
  // added.
  std::vector<std::string> texts = pieces;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const std::size_t count = 1 + random.Below(6);
    for (std::size_t n = 0; n < count; ++n) text += pieces[random.Below(pieces.size())];
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(TextCodecOracle, PythonReadsBackWhatWeWrite) {
  const std::vector<std::string> texts = OracleTexts();
  // The two macros are string literals joined at compile time, each wrapped in single quotes for
  // the shell.
  std::string command = "'" PELLIX_PYTHON "' '" TEXT_CODEC_ORACLE_SCRIPT "'";
  for (const std::string& text : texts) {
    // One argument per text: the input, its JsonString and its XmlText, each in hex and joined by
    // commas.
    command += ' ' + Hex(text) + ',' + Hex(JsonString(text)) + ',' + Hex(XmlText(text));
  }
  // Sends stderr into the pipe, so a Python error appears in the failure message.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  // Reads until fread returns 0, which collects all of the script's output.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  // pclose gives the script's exit status. A nonzero status stops the test before any output is
  // parsed.
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::size_t at = 0;
  for (const std::string& text : texts) {
    // The script must give one line per text, in the order the arguments were passed.
    const std::size_t end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "python gave fewer lines than texts:\n" << output;
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    const bool valid = IsValidUtf8(text);
    // The expected line depends only on whether the input is valid UTF-8: "1,1,1" for valid text,
    // "0,-,-" for any other.
    EXPECT_EQ(line, valid ? "1,1,1" : "0,-,-") << "text " << Hex(text);
  }
}

}  // namespace
}  // namespace pellix
