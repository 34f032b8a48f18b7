// Reading forms: the urlencoded decoding, the boundary parameter, and the
// multipart grammar, whole and cut at every offset.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy/rules/Forms.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {

// Name and value both pass through PrintToString, so a failing comparison of Fields shows each
// field as two quoted, escaped strings, and a CR, LF or NUL byte in a value stays visible.
void PrintTo(const FormField& field, std::ostream* os) {
  *os << ::testing::PrintToString(field.name) << "=" << ::testing::PrintToString(field.value);
}

namespace {

using test::PrintTo;
using Fields = std::vector<FormField>;

// ---- application/x-www-form-urlencoded ---------------------------------------

struct UrlEncodedCase {
  const char* name;
  // The raw request body, with no Content-Type attached.
  std::string body;
  // The expected fields, in body order, repeats included.
  Fields fields;
};

class UrlEncodedTest : public ::testing::TestWithParam<UrlEncodedCase> {};

// Every urlencoded case must read with no problem. The Fields comparison is ordered, so it also
// checks that repeated names keep their order and that empty pieces leave no entry behind.
TEST_P(UrlEncodedTest, Decodes) {
  const FormFields form = ReadUrlEncodedForm(GetParam().body);
  EXPECT_EQ(form.problem, FormProblem::None);
  EXPECT_EQ(form.fields, GetParam().fields);
}

// Splitting on '&' and '=' comes before decoding, so "%26", "%3D" and "%2B" end up as data and
// never as separators or blanks. In "100%+sure%zz%4", '%' followed by "+s" is not two hex digits
// and stays as '%', the '+' still turns into a blank, "%zz" stays as it is, and "%4" at the end
// lacks its second digit, which gives "100% sure%zz%4". A piece with no '=' gives its name an
// empty value.
INSTANTIATE_TEST_SUITE_P(
    Forms, UrlEncodedTest,
    ::testing::Values(
        UrlEncodedCase{
            "Plain", "status=hello&source=bti", {{"status", "hello"}, {"source", "bti"}}},
        UrlEncodedCase{"PlusAndPercent20AreBlanks", "status=a+b%20c", {{"status", "a b c"}}},
        UrlEncodedCase{"EncodedPlusStaysPlus", "status=1%2B1", {{"status", "1+1"}}},
        UrlEncodedCase{"HexInEitherCase", "status=%c3%A9%3d", {{"status", "\xC3\xA9="}}},
        UrlEncodedCase{
            "EncodedAmpersandAndEquals", "status=a%26b%3Dc&x=1", {{"status", "a&b=c"}, {"x", "1"}}},
        UrlEncodedCase{"PercentWithoutHexStandsForItself",
                       "status=100%+sure%zz%4",
                       {{"status", "100% sure%zz%4"}}},
        UrlEncodedCase{"LonePercentAtEnd", "status=%", {{"status", "%"}}},
        UrlEncodedCase{"NulByte", "status=a%00b", {{"status", std::string("a\0b", 3)}}},
        UrlEncodedCase{"ValueKeepsLaterEquals", "status=a=b", {{"status", "a=b"}}},
        UrlEncodedCase{"NameIsDecodedToo", "st%61tus=x&a+b=y", {{"status", "x"}, {"a b", "y"}}},
        UrlEncodedCase{"PieceWithoutEquals", "status&x=", {{"status", ""}, {"x", ""}}},
        UrlEncodedCase{"EmptyPiecesSkipped", "&&status=x&&", {{"status", "x"}}},
        UrlEncodedCase{"EmptyBody", "", {}},
        UrlEncodedCase{
            "RepeatsKeptInOrder", "status=1&status=2", {{"status", "1"}, {"status", "2"}}}),
    test::CaseName());

// ---- The boundary parameter -----------------------------------------------------

struct BoundaryCase {
  const char* name;
  // The whole Content-Type field value, media type and parameters together.
  std::string contentType;
  // std::nullopt means the value is refused. Either it is not multipart or its boundary parameter
  // breaks one of the rules the cases below cover.
  std::optional<std::string> boundary;
};

class BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// Compares the optional results directly, so a refused value must come back empty, not as an empty
// string.
TEST_P(BoundaryTest, Reads) {
  EXPECT_EQ(MultipartBoundary(GetParam().contentType), GetParam().boundary);
}

// The boundary reader has to walk quoted strings: in "AfterOtherParameters", the ';' and
// "boundary=" inside the quoted charset value are not a parameter. Blanks are allowed around ';'
// but not around '='. A quoted boundary may hold a blank but may not end with one. Seventy
// characters pass and seventy-one fail. A second boundary parameter refuses the whole value rather
// than picking one of the two. Any multipart subtype still yields a boundary; "MixedNotForm" below
// shows the form reader refusing it.
INSTANTIATE_TEST_SUITE_P(
    Forms, BoundaryTest,
    ::testing::Values(
        BoundaryCase{"Unquoted", "multipart/form-data; boundary=----abc123", "----abc123"},
        BoundaryCase{"Quoted", "multipart/form-data; boundary=\"a b:c?\"", "a b:c?"},
        BoundaryCase{"QuotedPair", "multipart/form-data; boundary=\"a\\'b\"", "a'b"},
        BoundaryCase{"AnyCaseAndBlanks", "Multipart/Form-Data ;\tBOUNDARY=xyz ; charset=utf-8",
                     "xyz"},
        BoundaryCase{"AfterOtherParameters",
                     "multipart/form-data; charset=\"x;boundary=no\"; boundary=yes", "yes"},
        BoundaryCase{"EmptyParametersSkipped", "multipart/form-data;; boundary=x;", "x"},
        BoundaryCase{"SeventyCharacters", "multipart/form-data; boundary=" + std::string(70, 'b'),
                     std::string(70, 'b')},
        BoundaryCase{"OtherMultipartSubtype", "multipart/mixed; boundary=x", "x"},
        BoundaryCase{"SeventyOneCharacters",
                     "multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        BoundaryCase{"NotMultipart", "application/x-www-form-urlencoded; boundary=x", std::nullopt},
        BoundaryCase{"NoBoundary", "multipart/form-data", std::nullopt},
        BoundaryCase{"EmptyQuoted", "multipart/form-data; boundary=\"\"", std::nullopt},
        BoundaryCase{"EmptyUnquoted", "multipart/form-data; boundary=", std::nullopt},
        BoundaryCase{"TrailingBlank", "multipart/form-data; boundary=\"ab \"", std::nullopt},
        BoundaryCase{"NotBchars", "multipart/form-data; boundary=\"a@b\"", std::nullopt},
        BoundaryCase{"Twice", "multipart/form-data; boundary=a; boundary=b", std::nullopt},
        BoundaryCase{"UnclosedQuote", "multipart/form-data; boundary=\"ab", std::nullopt},
        BoundaryCase{"BlankAroundEquals", "multipart/form-data; boundary = ab", std::nullopt},
        BoundaryCase{"JunkAfterValue", "multipart/form-data; boundary=ab cd", std::nullopt}),
    test::CaseName());

// ---- multipart/form-data --------------------------------------------------------

constexpr char kContentType[] = "multipart/form-data; boundary=XyZ";

// One part's header block and value, with no delimiter before it and no CRLF after it. Callers add
// "--XyZ\r\n" in front and "\r\n--XyZ" or "\r\n--XyZ--" behind, because the CRLF before a
// delimiter belongs to the delimiter and not to the value.
std::string FieldPart(const std::string& name, const std::string& value) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

// For the problem cases the expected fields are empty: a form that reads with any problem is
// expected to give no fields at all.
struct MultipartCase {
  const char* name;
  std::string body;
  FormProblem problem;
  Fields fields;
  // Last member with a default, so most cases leave it out and use boundary XyZ.
  std::string contentType = kContentType;
};

class MultipartTest : public ::testing::TestWithParam<MultipartCase> {};

TEST_P(MultipartTest, Whole) {
  const MultipartCase& c = GetParam();
  // The cases' Content-Type goes through the reader too, so a missing boundary or a non-form
  // subtype shows up as a problem with the body.
  const FormFields form = ReadMultipartForm(c.contentType, c.body);
  EXPECT_EQ(form.problem, c.problem);
  EXPECT_EQ(form.fields, c.fields);
}

// A body cut short is never a complete form with other values: until the
// closing delimiter has arrived it is Malformed, and a file part never vanishes.
TEST_P(MultipartTest, EveryPrefix) {
  const MultipartCase& c = GetParam();
  // k stops one short of the body's size, so only proper prefixes are read here, down to the empty
  // one; the whole body is covered by the Whole test.
  for (std::size_t k = 0; k < c.body.size(); ++k) {
    const FormFields cut = ReadMultipartForm(c.contentType, c.body.substr(0, k));
    // The cut body is read before this check, so prefixes of a Malformed case still go through the
    // reader even though nothing is asserted on them.
    if (c.problem == FormProblem::Malformed) continue;  // run for crashes only
    // A prefix may read as a clean form only if the whole body does, and then with exactly the
    // same fields. For "PreambleAndEpilogue", every cut after "--XyZ--" drops only epilogue and
    // still gives status=x. If a FileUpload body ever read clean at some cut, the file part would
    // have gone unseen.
    if (cut.problem == FormProblem::None) {
      EXPECT_EQ(c.problem, FormProblem::None) << "cut at " << k << " hides the file part";
      EXPECT_EQ(cut.fields, c.fields) << "cut at " << k;
    } else {
      // Any other result must be Malformed, or the whole body's own problem (for example
      // FileUpload once the filename parameter has arrived), and either way it carries no fields.
      EXPECT_TRUE(cut.problem == FormProblem::Malformed || cut.problem == c.problem)
          << "cut at " << k;
      EXPECT_TRUE(cut.fields.empty()) << "cut at " << k;
    }
  }
}

// A delimiter counts only after CRLF, and only when blanks, CRLF, "--" or the body's end follow
// it. So "\n--XyZ--" and "\r--XyZ" inside a value are data, while "--XyZW" and "--XyZ-" make the
// form Malformed. Text before the first delimiter is skipped, and so is anything after the closing
// one, even a further part. One part with filename or filename* turns the whole form into
// FileUpload with no fields, including the status part ahead of it. Bare LF line breaks, folded
// headers, base64 coding and a missing or empty name are all Malformed.
INSTANTIATE_TEST_SUITE_P(
    Forms, MultipartTest,
    ::testing::Values(
        // As libcurl's form API writes it.
        MultipartCase{"Curl",
                      "--XyZ\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\nhello "
                      "world\r\n--XyZ\r\nContent-Disposition: form-data; "
                      "name=\"source\"\r\nContent-Type: text/plain\r\n\r\nbti\r\n--XyZ--\r\n",
                      FormProblem::None,
                      {{"status", "hello world"}, {"source", "bti"}}},
        MultipartCase{"QuotedBoundaryWithBlank",
                      "--a b\r\n" + FieldPart("status", "x") + "\r\n--a b--",
                      FormProblem::None,
                      {{"status", "x"}},
                      "multipart/form-data; boundary=\"a b\""},
        MultipartCase{"PreambleAndEpilogue",
                      "preamble --XyZ\r\n--XyZ\r\n" + FieldPart("status", "x") +
                          "\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\n" + FieldPart("other", "y"),
                      FormProblem::None,
                      {{"status", "x"}}},
        MultipartCase{"PaddingAfterDelimiters",
                      "--XyZ \t\r\n" + FieldPart("status", "x") + "\r\n--XyZ-- \t",
                      FormProblem::None,
                      {{"status", "x"}}},
        MultipartCase{"EmptyValue",
                      "--XyZ\r\n" + FieldPart("status", "") + "\r\n--XyZ--\r\n",
                      FormProblem::None,
                      {{"status", ""}}},
        MultipartCase{"HeadersWithoutValue",
                      "--XyZ\r\nContent-Disposition: form-data; name=status\r\n\r\n--XyZ--",
                      FormProblem::None,
                      {{"status", ""}}},
        MultipartCase{"BoundaryTextWithoutCrLfIsData",
                      "--XyZ\r\n" + FieldPart("status", "a--XyZ\n--XyZ--\r--XyZ") + "\r\n--XyZ--",
                      FormProblem::None,
                      {{"status", "a--XyZ\n--XyZ--\r--XyZ"}}},
        MultipartCase{"CrLfInsideValue",
                      "--XyZ\r\n" + FieldPart("status", "one\r\ntwo\r\n\r\n") + "\r\n--XyZ--",
                      FormProblem::None,
                      {{"status", "one\r\ntwo\r\n\r\n"}}},
        MultipartCase{"BinaryValue",
                      "--XyZ\r\n" + FieldPart("status", std::string("\0\xFF-", 3)) + "\r\n--XyZ--",
                      FormProblem::None,
                      {{"status", std::string("\0\xFF-", 3)}}},
        MultipartCase{"NamesInAnyCaseAndEscaped",
                      "--XyZ\r\ncontent-disposition: Form-Data; NAME=\"a\\\"b\"\r\n"
                      "Content-Transfer-Encoding: 8BIT\r\n\r\nx\r\n--XyZ--",
                      FormProblem::None,
                      {{"a\"b", "x"}}},
        MultipartCase{"FileName",
                      "--XyZ\r\n" + FieldPart("status", "x") +
                          "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"media\"; "
                          "filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n--XyZ--",
                      FormProblem::FileUpload,
                      {}},
        MultipartCase{"ExtendedFileName",
                      "--XyZ\r\nContent-Disposition: form-data; name=m; "
                      "filename*=utf-8''a.png\r\n\r\nx\r\n--XyZ--",
                      FormProblem::FileUpload,
                      {}},
        MultipartCase{"NoClosingDelimiter",
                      "--XyZ\r\n" + FieldPart("status", "x") + "\r\n--XyZ\r\n",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"LfOnlyLineBreaks",
                      "--XyZ\nContent-Disposition: form-data; name=\"status\"\n\nx\n--XyZ--\n",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"DelimiterRunsOn",
                      "--XyZ\r\n" + FieldPart("status", "x") + "\r\n--XyZW\r\n" +
                          FieldPart("b", "y") + "\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"HalfClosingDelimiter",
                      "--XyZ\r\n" + FieldPart("status", "x") + "\r\n--XyZ-\r\n",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"TextAfterClosingDelimiter",
                      "--XyZ\r\n" + FieldPart("status", "x") + "\r\n--XyZ--epilogue",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"NoParts", "--XyZ--\r\n", FormProblem::Malformed, {}},
        MultipartCase{"NoDelimiter", "status=x", FormProblem::Malformed, {}},
        MultipartCase{"NoName",
                      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"EmptyName",
                      "--XyZ\r\n" + FieldPart("", "x") + "\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"NoDisposition",
                      "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"TwoDispositions",
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n" + FieldPart("b", "x") +
                          "\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"NotFormData",
                      "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"FoldedHeader",
                      "--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"HeaderWithoutColon",
                      "--XyZ\r\n" + FieldPart("a", "x").insert(0, "junk\r\n") + "\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"Base64Coded",
                      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\neA==\r\n--XyZ--",
                      FormProblem::Malformed,
                      {}},
        MultipartCase{"MixedNotForm",
                      "--XyZ\r\n" + FieldPart("status", "x") + "\r\n--XyZ--",
                      FormProblem::Malformed,
                      {},
                      "multipart/mixed; boundary=XyZ"},
        MultipartCase{"NoBoundaryParameter",
                      "--XyZ\r\n" + FieldPart("status", "x") + "\r\n--XyZ--",
                      FormProblem::Malformed,
                      {},
                      "multipart/form-data"}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
