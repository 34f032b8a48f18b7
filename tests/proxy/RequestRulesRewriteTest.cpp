// Rewriting a complete request: the line split, the body choice, the request,
// Host and Authorization rules, the credential check, and what goes upstream.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "tests/proxy/RewriteSupport.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using testing::Gather;
using testing::HandedOn;
using testing::kAuth;
using testing::kDigest;
using testing::kToken;
using testing::ShowsCredentialLine;
using testing::ShowsPostLine;
using testing::SignLog;
using Lines = std::vector<std::string>;

// The upstream origin. As kXmlLine and "Host: api.example" show, every rewritten request line and
// Host line points at it.
const ApiOrigin kApi{false, "api.example", 80};
// The two request lines a rewrite can produce. Which one follows from the client's target, as the
// line cases show.
const std::string kXmlLine = "POST http://api.example/1/statuses/update.xml HTTP/1.1";
const std::string kJsonLine = "POST http://api.example/1/statuses/update.json HTTP/1.1";
const std::string kSignedXml = "Authorization: OAuth signed-for-xml";
const std::string kSignedJson = "Authorization: OAuth signed-for-json";

// Reads the signer's logged url. Anything not ending in ".json" counts as signed for xml, so the
// result can be compared with a case's xml flag.
bool SignedForXml(const SignLog& log) {
  return !log.url.ends_with(".json");
}

// The signed line names the endpoint signed for, so a table shows which it was.
std::string SignedLineFor(const RequestToSign& request) {
  // Picks the line by the suffix of the url being signed, so a wrong endpoint choice shows up in
  // the expected lines.
  return request.baseUrl.ends_with(".json") ? kSignedJson : kSignedXml;
}

// Rewritten lines through the header block's blank line (for a request with no
// emptied credential line, whose first empty line is that blank one).
Lines HeaderBlock(const Lines& lines) {
  // std::find stops at the first empty string. When there is none, every line is kept. For
  // {kXmlLine, kSignedXml, "", "status=hi", ""} the result is the first three.
  const auto blank = std::find(lines.begin(), lines.end(), "");
  return Lines(lines.begin(), blank == lines.end() ? blank : blank + 1);
}

// What goes upstream for a form: each header line with its break, then the
// body line with its break and one more.
Lines Sent(const Lines& header, const std::string& body) {
  // For header {"A", ""} and body "b" the texts are "A\r\n", "\r\n", "b\r\n", "\r\n". The body
  // always gets a break, even when the client sent none.
  Lines texts;
  for (const std::string& line : header) texts.push_back(line + "\r\n");
  texts.push_back(body + "\r\n");
  texts.emplace_back("\r\n");
  return texts;
}

// The default kDigest accepts kAuth's token, as the right-credential cases show. Outcome cases
// pass other digests.
RewriteContext Context(SignLog& log, std::string_view digest = kDigest) {
  RewriteContext context = testing::Context(log, kLegacyRoute, kApi, digest);
  context.sign = testing::Signer(log, SignedLineFor);
  return context;
}

// ---- Line rules and body choice, for accepted requests ---------------------------

struct LineCase {
  const char* name;
  std::string text;
  Lines lines;  // the request's lines after the rewrite: the header block goes upstream
  std::string body;
  // Whether the request was signed for the xml endpoint rather than the json one.
  bool xml;
};

// A target containing ".json" anywhere, even in a query, picks the json endpoint; any other target
// is xml. A header line starting "POST", such as POSTAL, is rewritten into a request line too, as
// is X-Forwarded-Host into Host. The signed line takes the credential line's place, even above the
// request line. Blanks around lines are trimmed, but not inside them. Leading empty lines are
// dropped. The body is only the first line after the blank one, and it is empty when a second
// empty line comes first.
std::vector<LineCase> LineCases() {
  return {
      {"PlainXml",
       "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost:8080\r\n" + kAuth +
           "Content-Type: application/x-www-form-urlencoded\r\n\r\nstatus=hi\r\n\r\n",
       {kXmlLine, "Host: api.example", kSignedXml,
        "Content-Type: application/x-www-form-urlencoded", "", "status=hi", ""},
       "status=hi",
       true},
      {"JsonPath",
       "POST /1/statuses/update.json HTTP/1.1\r\n" + kAuth + "\r\nstatus=hi\r\n\r\n",
       {kJsonLine, kSignedJson, "", "status=hi", ""},
       "status=hi",
       false},
      {"JsonAnywhere",
       "POST /x?format=.json HTTP/1.0\r\n" + kAuth + "\r\nstatus=hi\r\n\r\n",
       {kJsonLine, kSignedJson, "", "status=hi", ""},
       "status=hi",
       false},
      {"OtherPathIsXml",
       "POST /anything.atom HTTP/1.0\r\n" + kAuth + "\r\nstatus=hi\r\n\r\n",
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       "status=hi",
       true},
      {"PostalHeaderBecomesRequestLine",
       "POST /1/statuses/update.json HTTP/1.1\r\nPOSTAL: 12345\r\n" + kAuth +
           "\r\nstatus=hi\r\n\r\n",
       {kJsonLine, kXmlLine, kSignedJson, "", "status=hi", ""},
       "status=hi",
       false},
      {"XForwardedHostBecomesHost",
       "POST /1/statuses/update.xml HTTP/1.1\r\nHost: a\r\nX-Forwarded-Host: b\r\n" + kAuth +
           "\r\nstatus=hi\r\n\r\n",
       {kXmlLine, "Host: api.example", "Host: api.example", kSignedXml, "", "status=hi", ""},
       "status=hi",
       true},
      {"ProxyAuthorizationIsTheCredential",
       "POST /1/statuses/update.xml HTTP/1.1\r\nProxy-Authorization: Basic " + std::string(kToken) +
           "\r\n\r\nstatus=hi\r\n\r\n",
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       "status=hi",
       true},
      {"BlanksAroundLinesAndCredential",
       "  POST /1/statuses/update.xml HTTP/1.1 \t\r\nHost: localhost \r\n"
       "Authorization:   Basic  \t" +
           std::string(kToken) + "  \r\nX-Note:  a  b  \r\n\r\n  status=hi there \r\n\r\n",
       {kXmlLine, "Host: api.example", kSignedXml, "X-Note:  a  b", "", "status=hi there", ""},
       "status=hi there",
       true},
      {"UpperCaseScheme",
       "POST /1/statuses/update.xml HTTP/1.1\r\nAuthorization: BASIC " + std::string(kToken) +
           "\r\n\r\nstatus=hi\r\n\r\n",
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       "status=hi",
       true},
      {"AuthorizationAbovePostJson",
       kAuth + "POST /1/statuses/update.json HTTP/1.1\r\n\r\nstatus=hi\r\n\r\n",
       {kSignedJson, kJsonLine, "", "status=hi", ""},
       "status=hi",
       false},
      {"AuthorizationAbovePostXml",
       kAuth + "POST /1/statuses/update.xml HTTP/1.1\r\n\r\nstatus=hi\r\n\r\n",
       {kSignedXml, kXmlLine, "", "status=hi", ""},
       "status=hi",
       true},
      {"BodyOnTwoLines",
       "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "\r\nstatus=a\r\nsecond\r\n\r\n",
       {kXmlLine, kSignedXml, "", "status=a", "second", ""},
       "status=a",
       true},
      {"TwoEmptyLinesBeforeBody",
       "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "\r\n\r\nstatus=a\r\n\r\n",
       {kXmlLine, kSignedXml, "", ""},
       "",
       true},
      {"ContentLengthBodyWithoutBreak",
       "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "Content-Length: 9\r\n\r\nstatus=hi",
       {kXmlLine, kSignedXml, "Content-Length: 9", "", "status=hi"},
       "status=hi",
       true},
      {"ContentLengthBodyOnTwoLines",
       "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "content-length: 8\r\n\r\na=1\r\nb=2",
       {kXmlLine, kSignedXml, "content-length: 8", "", "a=1", "b=2"},
       "a=1",
       true},
      {"ContentLengthZero",
       "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "Content-Length: 0\r\n\r\n",
       {kXmlLine, kSignedXml, "Content-Length: 0", ""},
       "",
       true},
      {"LeadingEmptyLines",
       "\r\n\r\nPOST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "\r\nstatus=hi\r\n\r\n",
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       "status=hi",
       true},
      {"LinesAfterBlankLineUntouched",
       "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth +
           "\r\nHost: body\r\nPOST x\r\nAuthorization: Basic zzz\r\n\r\n",
       {kXmlLine, kSignedXml, "", "Host: body", "POST x", "Authorization: Basic zzz", ""},
       "Host: body",
       true},
  };
}

class LineRulesTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRulesTest, RewritesAndSignsOnce) {
  const LineCase& c = GetParam();
  SignLog log;
  // The signer gets the context built above, so its calls and the body it saw are recorded in log.
  const Rewrite r = RewriteRequest(HandedOn(c.text), Context(log));
  // The header block goes upstream as rewritten, through its blank line; the
  // lines after it are left alone and only the body line follows.
  EXPECT_EQ(r.upstream, Sent(HeaderBlock(c.lines), c.body));
  EXPECT_EQ(r.RequestBody, c.body);
  EXPECT_EQ(r.xml, c.xml);
  EXPECT_TRUE(ShowsPostLine(r.shownLines));
  EXPECT_TRUE(ShowsCredentialLine(r.shownLines));
  EXPECT_EQ(r.outcome, RewriteOutcome::Forward);
  EXPECT_TRUE(r.replies.empty());
  // Exactly one signing per accepted request, even when the text holds more than one credential
  // line.
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.body, c.body);
  // The endpoint signed for must agree with the endpoint named by the rewritten request line.
  EXPECT_EQ(SignedForXml(log), c.xml);
  // The memo shows the header block as rewritten, through its blank line.
  EXPECT_EQ(r.shownLines, HeaderBlock(c.lines));
}

INSTANTIATE_TEST_SUITE_P(Rules, LineRulesTest, ::testing::ValuesIn(LineCases()), test::CaseName());

// ---- Credential outcomes ------------------------------------------------------------

struct OutcomeCase {
  const char* name;
  std::string text;
  // The digest the credential is checked against. An empty one refuses every token.
  std::string_view digest;
  // The replies expected, in the order the credential lines appear.
  std::vector<LocalReply> replies;
  // The shown header lines, then the body line and one empty line when a body was chosen.
  Lines lines;
  bool sawPost;
  bool sawAuthorization;
  bool forwardOk;
};

// The headers must end with their own "\r\n"; the blank line and the body are added here. With
// kAuth this gives the basic accepted request.
std::string PostWith(const std::string& headers) {
  return "POST /1/statuses/update.xml HTTP/1.1\r\n" + headers + "\r\nstatus=hi\r\n\r\n";
}

std::vector<OutcomeCase> OutcomeCases() {
  // A Basic token the default digest refuses, as the cases expecting WrongCredential show.
  const std::string wrong = "Authorization: Basic d3Jvbmc6cGFzcw==\r\n";
  constexpr std::string_view upperDigest = "17307A2F1025429CBFEDBF31D4CD1FC8";
  // In a refused request each credential line is shown as an empty line rather than dropped. So
  // "Wrong" shows two empty lines in a row, and two credential lines leave three. Each bad
  // credential line adds its own reply, in order. A right credential on a request that is not
  // POST, including a lower-case "post", gives MethodNotAllowed. A missing or wrong credential
  // gives its own reply instead. Two right lines still forward only one signed line.
  return {
      {"Right",
       PostWith(kAuth),
       kDigest,
       {},
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       true,
       true,
       true},
      {"Wrong",
       PostWith(wrong),
       kDigest,
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "status=hi", ""},
       true,
       true,
       false},
      {"MissingScheme",
       PostWith("Authorization: Digest username=\"user\"\r\n"),
       kDigest,
       {LocalReply::MissingCredential},
       {kXmlLine, "", "", "status=hi", ""},
       true,
       true,
       false},
      // Scheme and field names are case-insensitive (RFC 9110 sections 11.1, 5.1).
      {"LowerCaseBasic",
       PostWith("Authorization: basic " + std::string(kToken) + "\r\n"),
       kDigest,
       {},
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       true,
       true,
       true},
      {"LowerCaseFieldName",
       PostWith("authorization: Basic " + std::string(kToken) + "\r\n"),
       kDigest,
       {},
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       true,
       true,
       true},
      // A second credential line in another case is a credential line too: it
      // never goes upstream.
      {"SecondLowerCaseLineIsDropped",
       PostWith(kAuth + "AUTHORIZATION: basic " + std::string(kToken) + "\r\n"),
       kDigest,
       {},
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       true,
       true,
       true},
      {"SecondLowerCaseLineWithOtherTokenIsRefused",
       PostWith(kAuth + "authorization: basic " + "d3Jvbmc6cGFzcw==" + "\r\n"),
       kDigest,
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "", "status=hi", ""},
       true,
       true,
       false},
      {"NoAuthorizationLine",
       PostWith("Host: a\r\n"),
       kDigest,
       {LocalReply::MissingCredential},
       {kXmlLine, "Host: api.example", "", "status=hi", ""},
       true,
       false,
       false},
      {"EmptyDigestRefusesAll",
       PostWith(kAuth),
       "",
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "status=hi", ""},
       true,
       true,
       false},
      {"UpperCaseHexDigest",
       PostWith(kAuth),
       upperDigest,
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "status=hi", ""},
       true,
       true,
       false},
      {"CredentialWithTrailingText",
       PostWith("Authorization: Basic dXNlcjpwYXNz x\r\n"),
       kDigest,
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "status=hi", ""},
       true,
       true,
       false},
      {"WrongThenRight",
       PostWith(wrong + kAuth),
       kDigest,
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "", "status=hi", ""},
       true,
       true,
       false},
      {"RightThenWrong",
       PostWith(kAuth + wrong),
       kDigest,
       {LocalReply::WrongCredential},
       {kXmlLine, "", "", "", "status=hi", ""},
       true,
       true,
       false},
      {"MissingThenWrong",
       PostWith("Authorization: None\r\n" + wrong),
       kDigest,
       {LocalReply::MissingCredential, LocalReply::WrongCredential},
       {kXmlLine, "", "", "", "status=hi", ""},
       true,
       true,
       false},
      {"RightTwiceKeepsOneSignedLine",
       PostWith(kAuth + "Proxy-Authorization: Basic " + std::string(kToken) + "\r\n"),
       kDigest,
       {},
       {kXmlLine, kSignedXml, "", "status=hi", ""},
       true,
       true,
       true},
      {"GetWithRightCredential",
       "GET /1/statuses/home.xml HTTP/1.1\r\n" + kAuth + "\r\n",
       kDigest,
       {LocalReply::MethodNotAllowed},
       {"GET /1/statuses/home.xml HTTP/1.1", "", ""},
       false,
       true,
       false},
      {"LowerCasePostWithRightCredential",
       "post /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "\r\n",
       kDigest,
       {LocalReply::MethodNotAllowed},
       {"post /1/statuses/update.xml HTTP/1.1", "", ""},
       false,
       true,
       false},
      {"GetWithoutCredential",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       kDigest,
       {LocalReply::MissingCredential},
       {"GET / HTTP/1.1", "Host: api.example", ""},
       false,
       false,
       false},
      {"GetWithWrongCredential",
       "GET / HTTP/1.1\r\n" + wrong + "\r\n",
       kDigest,
       {LocalReply::WrongCredential},
       {"GET / HTTP/1.1", "", ""},
       false,
       true,
       false},
  };
}

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, RepliesAndFlags) {
  const OutcomeCase& c = GetParam();
  SignLog log;
  const Rewrite r = RewriteRequest(HandedOn(c.text), Context(log, c.digest));
  EXPECT_EQ(r.replies, c.replies);
  // The rewritten lines are the header block as shown, then the body line.
  Lines lines = r.shownLines;
  // The body line and an empty line are added only when a body was chosen. GET cases with no body
  // therefore end at the header block's blank line, as their expected lines do.
  if (!r.RequestBody.empty()) {
    lines.push_back(r.RequestBody);
    lines.emplace_back();
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(ShowsPostLine(r.shownLines), c.sawPost);
  EXPECT_EQ(ShowsCredentialLine(r.shownLines), c.sawAuthorization);
  EXPECT_EQ(r.outcome, c.forwardOk ? RewriteOutcome::Forward : RewriteOutcome::Answer);
  // Only a forwarded request goes upstream, as shown, and is signed, only once.
  EXPECT_EQ(r.upstream, c.forwardOk ? Sent(r.shownLines, r.RequestBody) : Lines{});
  EXPECT_EQ(log.calls, c.forwardOk ? 1 : 0);
  // The client's credential never shows.
  for (const std::string& line : r.shownLines) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("d3Jvbmc6cGFzcw=="), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, OutcomeTest, ::testing::ValuesIn(OutcomeCases()), test::CaseName());

// The line split reads the whole request: a long header block loses neither
// its credential nor its body (the header block's bound is the completion
// test's, 16 KiB).
TEST(LineSplit, ReadsTheWholeRequest) {
  const std::string first = "POST /1/statuses/update.xml HTTP/1.1\r\n";
  // The last fill leaves 200 bytes for the request line, the header name, kAuth and the rest, so
  // the whole header block stays under kMaxHeaderBlock.
  for (const std::size_t fill : {std::size_t{9000}, std::size_t{10000}, kMaxHeaderBlock - 200}) {
    const std::string text = first + "X-Fill: " + std::string(fill, 'f') + "\r\n" + kAuth +
                             "Content-Length: 9\r\n\r\nstatus=hi";
    // The completion step must see the text as one finished request before the rewrite is run on
    // it.
    const auto gathered = Gather({text});
    ASSERT_EQ(gathered.handled.size(), 1u) << fill;
    ASSERT_EQ(gathered.handled.front().state, Completion::Complete) << fill;
    SignLog log;
    const Rewrite r = RewriteRequest(text, Context(log));
    EXPECT_TRUE(r.ForwardOk()) << fill;
    EXPECT_EQ(r.RequestBody, "status=hi") << fill;
    EXPECT_EQ(log.body, "status=hi") << fill;
  }
  // Past the bound the request is refused whole, never cut.
  const std::string tooLong = first + "X-Fill: " + std::string(kMaxHeaderBlock, 'f') + "\r\n" +
                              kAuth + "Content-Length: 9\r\n\r\nstatus=hi";
  EXPECT_EQ(Gather({tooLong}).handled.front().state, Completion::TooLarge);
}

TEST(LineSplit, BlanksOnlyLineEndsTheHeaderBlock) {
  SignLog log;
  const Rewrite r = RewriteRequest(
      "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + " \t \r\nstatus=hi\r\nHost: x\r\n",
      Context(log));
  // The lines after the blank one, "Host: x" among them, are not rewritten.
  const Lines header = HeaderBlock({kXmlLine, kSignedXml, "", "status=hi", "Host: x"});
  EXPECT_EQ(r.shownLines, header);
  EXPECT_EQ(r.upstream, Sent(header, "status=hi"));
  EXPECT_EQ(r.RequestBody, "status=hi");
}

// Handed a whole buffer, a body after two empty lines is still not the body.
TEST(BodyChoice, SecondEmptyLineFirstLeavesBodyEmpty) {
  SignLog log;
  const Rewrite r = RewriteRequest(
      "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "\r\n\r\nstatus=a\r\n\r\n",
      Context(log));
  // The signer is also handed the empty body, not the "status=a" line that comes later.
  EXPECT_EQ(r.RequestBody, "");
  EXPECT_EQ(log.body, "");
}

// ---- What goes upstream ---------------------------------------------------------------

TEST(Upstream, HeaderLinesThroughBlankThenBodyAndTwoBreaks) {
  SignLog log;
  const Rewrite r =
      RewriteRequest("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                         "Content-Length: 9\r\nConnection: keep-alive\r\n\r\nstatus=hi",
                     Context(log));
  ASSERT_TRUE(r.ForwardOk());
  // Headers that are not rewritten, Content-Length and Connection among them, are sent in place.
  // The body that arrived without a break gets "\r\n" and then one more.
  EXPECT_EQ(r.upstream, (Lines{
                            kXmlLine + "\r\n",
                            "Host: api.example\r\n",
                            kSignedXml + "\r\n",
                            "Content-Length: 9\r\n",
                            "Connection: keep-alive\r\n",
                            "\r\n",
                            "status=hi\r\n",
                            "\r\n",
                        }));
}

TEST(Upstream, LinesAfterTheBlankOneAreNotSent) {
  SignLog log;
  const Rewrite r = RewriteRequest(
      "POST /1/statuses/update.json HTTP/1.1\r\n" + kAuth + "\r\nstatus=a\r\nsecond line\r\n\r\n",
      Context(log));
  // Only the first line after the blank one goes upstream as the body; "second line" is not sent.
  EXPECT_EQ(r.upstream,
            (Lines{kJsonLine + "\r\n", kSignedJson + "\r\n", "\r\n", "status=a\r\n", "\r\n"}));
}

}  // namespace
}  // namespace pellix::proxy
