// The multipart/form-data reader that works by offset: each part's header and
// content range, searched a window at a time, against the whole-body reader.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy/rules/Forms.h"
#include "proxy/rules/Multipart.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using namespace std::string_literals;

// What one part should read as: filename stays empty when the part's Content-Disposition names
// none, contentType is empty when the part has no Content-Type line, and content is compared
// against the body's bytes at the part's offset and length.
struct ExpectedPart {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string content;
};

// When parts is nullopt the body must be refused by both readers: ReadMultipartParts returns no
// value and ReadMultipartForm reports FormProblem::Malformed.
struct MultipartCase {
  const char* name;
  std::string contentType;
  std::string body;
  std::optional<std::vector<ExpectedPart>> parts;  // none: refused
};

const std::string kType = "multipart/form-data; boundary=XyZ";

class MultipartPartsTest : public ::testing::TestWithParam<MultipartCase> {};

// Each case is read at three window sizes, so a delimiter or header end found in one window must
// be found in every other; parts carry ranges into the body rather than their bytes.
TEST_P(MultipartPartsTest, ReadsPartsWhereTheyLie) {
  const MultipartCase& c = GetParam();
  const MemoryBytes body(c.body);
  // The smallest window makes every search cross window edges.
  for (std::size_t window : {std::size_t{1}, std::size_t{7}, kSearchWindow}) {
    SCOPED_TRACE(window);
    const auto parts = ReadMultipartParts(c.contentType, body, window);
    // ASSERT ends the test on a mismatch, so the dereferences of parts and c.parts below run only
    // when both hold a value.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    ASSERT_EQ(parts->size(), c.parts->size());
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const MultipartPart& got = (*parts)[i];
      const ExpectedPart& want = (*c.parts)[i];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.filename, want.filename);
      EXPECT_EQ(got.contentType, want.contentType);
      // The part's content is cut out of the original body by its offset and length, which checks
      // the range and not only the part's headers.
      EXPECT_EQ(c.body.substr(got.offset, got.length), want.content);
    }
  }
  // The whole-body reader agrees on what is a form.
  const FormFields whole = ReadMultipartForm(c.contentType, c.body);
  // The two readers are held to agree only on refusal: any problem other than Malformed still
  // counts as a form that was read.
  EXPECT_EQ(whole.problem != FormProblem::Malformed, c.parts.has_value());
}

// The s suffix keeps the embedded NUL bytes, which a plain C string would end at; the CRLF and
// "--XY" at its end sit just before the real delimiter and must stay part of the file's content.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\r\n--XY"s;

INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartPartsTest,
    ::testing::Values(
        MultipartCase{"FieldAndFile", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\nhi\r\n"
                      "--XyZ\r\nContent-Disposition: form-data; name=\"media[]\"; "
                      "filename=\"p.png\"\r\nContent-Type: image/png\r\n\r\n" +
                          kPng + "\r\n--XyZ--\r\n",
                      std::vector<ExpectedPart>{{"status", std::nullopt, "", "hi"},
                                                {"media[]", "p.png", "image/png", kPng}}},
        MultipartCase{"PreambleEpilogueAndPadding", kType,
                      "junk\r\n--XyZ  \r\nContent-Disposition: form-data; name=a\r\n\r\n"
                      "\r\n--XyZ--  \r\nepilogue",
                      std::vector<ExpectedPart>{{"a", std::nullopt, "", ""}}},
        MultipartCase{"HeaderLinesAlone", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ--",
                      std::vector<ExpectedPart>{{"a", std::nullopt, "", ""}}},
        MultipartCase{"BoundaryTextInsideContent", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx--XyZ y\n--XyZ"
                      "\r\n--XyZ--\r\n",
                      std::vector<ExpectedPart>{{"a", std::nullopt, "", "x--XyZ y\n--XyZ"}}},
        MultipartCase{"NoClosingDelimiter", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n", std::nullopt},
        MultipartCase{"NoName", kType,
                      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--", std::nullopt},
        MultipartCase{"FoldedHeader", kType,
                      "--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n--XyZ--",
                      std::nullopt},
        MultipartCase{"Base64Part", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\neA==\r\n--XyZ--",
                      std::nullopt},
        MultipartCase{"TextAfterClosing", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--x",
                      std::nullopt},
        MultipartCase{"NotFormData", "multipart/mixed; boundary=XyZ",
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--",
                      std::nullopt},
        MultipartCase{"NoBoundary", "multipart/form-data",
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--",
                      std::nullopt}),
    test::CaseName());

// The first body's X-Pad value alone is kMaxPartHeader bytes, so its header block goes past the
// bound; the second holds one part more than kMaxParts, with a proper closing delimiter so that
// only the count can refuse it.
TEST(MultipartLimitsTest, RefusesAnOverlongPartHeaderAndTooManyParts) {
  const std::string longHeader = "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " +
                                 std::string(kMaxPartHeader, 'p') + "\r\n\r\nx\r\n--XyZ--";
  EXPECT_FALSE(ReadMultipartParts(kType, MemoryBytes(longHeader)));
  std::string many;
  // The <= runs kMaxParts + 1 times, one part over the limit.
  for (std::size_t i = 0; i <= kMaxParts; ++i) {
    many += "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n";
  }
  many += "--XyZ--";
  EXPECT_FALSE(ReadMultipartParts(kType, MemoryBytes(many)));
}

}  // namespace
}  // namespace pellix::proxy
