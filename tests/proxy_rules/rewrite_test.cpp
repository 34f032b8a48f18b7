// Rewriting a complete request: the line split, the body choice, the request,
// Host and Authorization rules, the credential check, and what goes upstream.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Gather.h"
#include "proxy/RequestRules.h"

namespace pellix::proxy {
namespace {

using testing::Gather;
using testing::SplitAt;
using Lines = std::vector<std::string>;

// Expected lines show the rewritten Host header as "Host: api.example", and the absolute request
// lines below are built on this host.
constexpr std::string_view kApiHost = "api.example";
// "user:pass" in Base64 and the MD5 of that Base64 text (md5sum).
constexpr std::string_view kToken = "dXNlcjpwYXNz";
constexpr std::string_view kDigest = "17307a2f1025429cbfedbf31d4cd1fc8";

// The request lines the rewrite is expected to produce: the .xml form for the XML path and the
// .json form for the JSON path. The Authorization line is replaced by whatever the signer returns.
const std::string kXmlLine = "POST http://api.example/1/statuses/update.xml HTTP/1.1";
const std::string kJsonLine = "POST http://api.example/1/statuses/update.json HTTP/1.1";
const std::string kSignedXml = "Authorization: OAuth signed-for-xml";
const std::string kSignedJson = "Authorization: OAuth signed-for-json";

// Keeps the number of signer calls and the arguments of the last call, so each test can check that
// signing happened once (or never) and with which body and format.
struct SignLog {
  int calls = 0;
  std::string body;
  bool xml = false;
};

// The returned function holds log by reference, so the SignLog must outlive every call; each test
// declares it before RewriteRequest. Returning a different fixed line for each format lets the
// expected RequestLines show which format was chosen.
SignFunction Signer(SignLog& log) {
  return [&log](std::string_view body, bool xml) {
    ++log.calls;
    log.body = body;
    log.xml = xml;
    return xml ? kSignedXml : kSignedJson;
  };
}

// The one request the completion test hands on, whole and at every cut.
std::string HandedOn(const std::string& text) {
  // Gather on the whole text must hand on at least one request marked Complete. Its text becomes
  // the reference for every split.
  const auto whole = Gather({text});
  EXPECT_FALSE(whole.handled.empty()) << "never completes";
  // With nothing handed on, the test returns an empty string, and the caller's checks then fail
  // against an empty request.
  if (whole.handled.empty()) return {};
  const std::string request = whole.handled.front().request;
  EXPECT_EQ(whole.handled.front().state, Completion::Complete);
  // Each cut k from 0 to size inclusive is tried, so a 40-byte text gives 41 splits, including an
  // empty first or last piece. Each must hand on the same first request as the whole text.
  for (std::size_t k = 0; k <= text.size(); ++k) {
    const auto split = Gather(SplitAt(text, k));
    if (split.handled.empty()) {
      ADD_FAILURE() << "split at " << k << " never completes";
    } else {
      EXPECT_EQ(split.handled.front().request, request) << "split at " << k;
    }
  }
  return request;
}

// Ends in "\r\n" so it can be pasted between other header lines. It is 35 bytes: 21 for
// "Authorization: Basic ", 12 for the token and 2 for the break.
const std::string kAuth = "Authorization: Basic " + std::string(kToken) + "\r\n";

// ---- Line rules and body choice, for accepted requests ---------------------------

struct LineCase {
  const char* name;
  std::string text;
  Lines lines;  // RequestLines after the rewrite
  std::string body;
  bool xml;
};

// Each case lists the input, the exact RequestLines after the rewrite, the chosen body and whether
// the XML format was picked. Every case here has the right credential.
std::vector<LineCase> LineCases() {
  // Some cases pin down less obvious rules. A header starting "POST" (POSTAL) becomes a second
  // request line. X-Forwarded-Host becomes a Host line. An Authorization line above the POST line
  // keeps its place. With two empty lines before the text, the body is empty. With Content-Length
  // and a two-line body, only "a=1" is the body. Lines after the blank line are left as sent, even
  // ones that look like headers.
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
       "  POST /1/statuses/update.xml HTTP/1.1 \t\r\n\tHost: localhost \r\n"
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
  // The request is first passed through HandedOn, so the rewrite sees exactly what the completion
  // test would hand on, whatever the cut.
  const Rewrite r = RewriteRequest(HandedOn(c.text), kDigest, kApiHost, Signer(log));
  EXPECT_EQ(r.RequestLines, c.lines);
  EXPECT_EQ(r.RequestBody, c.body);
  EXPECT_EQ(r.xml, c.xml);
  // For every accepted case, all three flags are set and no local reply is queued.
  EXPECT_TRUE(r.SawPostLine);
  EXPECT_TRUE(r.SawAuthorizationLine);
  EXPECT_TRUE(r.ForwardOk);
  EXPECT_TRUE(r.replies.empty());
  // Signing happens exactly once, with the same body and format the Rewrite reports.
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.body, c.body);
  EXPECT_EQ(log.xml, c.xml);
  // The memo shows the header block as rewritten, through its blank line.
  const auto blank = std::find(c.lines.begin(), c.lines.end(), "");
  // With no blank line, the expected prefix is the whole list. Otherwise it runs through the first
  // blank. For PlainXml that is five lines: request line, Host, signed line, Content-Type and "".
  EXPECT_EQ(r.shownLines, Lines(c.lines.begin(), blank == c.lines.end() ? blank : blank + 1));
}

// Test names come from the case names, so each name must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Rules, LineRulesTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Credential outcomes ------------------------------------------------------------

struct OutcomeCase {
  const char* name;
  std::string text;
  std::string_view digest;
  std::vector<LocalReply> replies;
  Lines lines;
  bool sawPost;
  bool sawAuthorization;
  bool forwardOk;
};

// Builds an XML status POST with the given header lines (each ending in "\r\n"), a blank line and
// the body "status=hi".
std::string PostWith(const std::string& headers) {
  return "POST /1/statuses/update.xml HTTP/1.1\r\n" + headers + "\r\nstatus=hi\r\n\r\n";
}

std::vector<OutcomeCase> OutcomeCases() {
  // A Basic credential other than kToken, so its digest cannot match kDigest.
  const std::string wrong = "Authorization: Basic d3Jvbmc6cGFzcw==\r\n";
  // kDigest in capitals. Its case expects WrongCredential, so the digest is compared by exact
  // text, not case-blind.
  constexpr std::string_view upperDigest = "17307A2F1025429CBFEDBF31D4CD1FC8";
  // These rules show in the expected lines. Each Authorization line of a refused request becomes
  // "" (two such lines give two extra blanks). The reply list has one entry per bad line, in
  // order, so MissingThenWrong gives two. A lower-case scheme counts as missing. A non-POST
  // method, including lower-case "post", gets MethodNotAllowed only when the credential is right;
  // otherwise the credential reply wins. Right twice keeps one signed line and drops the
  // Proxy-Authorization line.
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
      {"LowerCaseBasic",
       PostWith("Authorization: basic " + std::string(kToken) + "\r\n"),
       kDigest,
       {LocalReply::MissingCredential},
       {kXmlLine, "", "", "status=hi", ""},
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
  // Unlike the line cases, the stored digest varies by case, which lets the refusal tests use a
  // digest that cannot match.
  const Rewrite r = RewriteRequest(HandedOn(c.text), c.digest, kApiHost, Signer(log));
  EXPECT_EQ(r.replies, c.replies);
  EXPECT_EQ(r.RequestLines, c.lines);
  EXPECT_EQ(r.SawPostLine, c.sawPost);
  EXPECT_EQ(r.SawAuthorizationLine, c.sawAuthorization);
  EXPECT_EQ(r.ForwardOk, c.forwardOk);
  // Only a forwarded request is signed, and only once.
  EXPECT_EQ(log.calls, c.forwardOk ? 1 : 0);
  // The client's credential never shows.
  for (const std::string& line : r.shownLines) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // The other Basic credential used in this table must not show either.
    EXPECT_EQ(line.find("d3Jvbmc6cGFzcw=="), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, OutcomeTest, ::testing::ValuesIn(OutcomeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Md5Hex reads up to the first NUL, as the stored digest was made.
TEST(Credential, BytesAfterNulAreNotPartOfTheDigestInput) {
  SignLog log;
  // The text goes straight to RewriteRequest, not through HandedOn. Only the digest input is under
  // test here.
  const std::string text =
      PostWith("Authorization: Basic " + std::string(kToken) + std::string(1, '\0') + "zz\r\n");
  const Rewrite r = RewriteRequest(text, kDigest, kApiHost, Signer(log));
  EXPECT_TRUE(r.ForwardOk);
}

// The line split reads only the first line and the 9999 bytes after its "\r\n".
TEST(LineSplit, NothingBeyondTheWindowTakesPart) {
  const std::string first = "POST /1/statuses/update.xml HTTP/1.1\r\n";
  // The filler is 8 + (9999 − 10 − 35) + 2 = 9964 bytes. With kAuth's 35 bytes, the Authorization
  // line's "\n" lands on byte 9999 after the first line's break.
  const std::string filler = "X-Fill: " + std::string(9999 - 8 - 2 - kAuth.size(), 'f') + "\r\n";
  SignLog log;
  // The Authorization line ends exactly at the window's end.
  Rewrite r = RewriteRequest(first + filler + kAuth + "\r\n", kDigest, kApiHost, Signer(log));
  EXPECT_TRUE(r.SawAuthorizationLine);
  // One byte further and its line break falls outside: the line is dropped.
  r = RewriteRequest(first + "x" + filler + kAuth + "\r\n", kDigest, kApiHost, Signer(log));
  EXPECT_FALSE(r.SawAuthorizationLine);
  EXPECT_EQ(r.replies, std::vector<LocalReply>{LocalReply::MissingCredential});
}

TEST(LineSplit, BlanksOnlyLineEndsTheHeaderBlock) {
  SignLog log;
  // The line " \t \r\n" holds only blanks. It is expected to become "" and end the header block,
  // so "Host: x" after it is left as sent, not rewritten to the API host.
  const Rewrite r = RewriteRequest(
      "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + " \t \r\nstatus=hi\r\nHost: x\r\n",
      kDigest, kApiHost, Signer(log));
  EXPECT_EQ(r.RequestLines, (Lines{kXmlLine, kSignedXml, "", "status=hi", "Host: x"}));
  EXPECT_EQ(r.RequestBody, "status=hi");
}

// Handed the Part's whole buffer, a body after two empty lines is still not the body.
TEST(BodyChoice, SecondEmptyLineFirstLeavesBodyEmpty) {
  SignLog log;
  // The first line after the first blank line is itself empty, so the body is empty even though
  // "status=a" follows. The signer is called with that empty body too.
  const Rewrite r = RewriteRequest(
      "POST /1/statuses/update.xml HTTP/1.1\r\n" + kAuth + "\r\n\r\nstatus=a\r\n\r\n", kDigest,
      kApiHost, Signer(log));
  EXPECT_EQ(r.RequestBody, "");
  EXPECT_EQ(log.body, "");
}

// ---- What goes upstream ---------------------------------------------------------------

TEST(Upstream, HeaderLinesThroughBlankThenBodyAndTwoBreaks) {
  SignLog log;
  const Rewrite r =
      RewriteRequest("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                         "Content-Length: 9\r\nConnection: keep-alive\r\n\r\nstatus=hi",
                     kDigest, kApiHost, Signer(log));
  ASSERT_TRUE(r.ForwardOk);
  // Each line through the blank one is sent with "\r\n" added. Then comes the body with its own
  // "\r\n" and one more "\r\n", as UpstreamTexts builds it.
  EXPECT_EQ(UpstreamTexts(r), (Lines{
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
      kDigest, kApiHost, Signer(log));
  // "second line" appears in RequestLines but is not sent. Only RequestBody follows the blank
  // line.
  EXPECT_EQ(UpstreamTexts(r),
            (Lines{kJsonLine + "\r\n", kSignedJson + "\r\n", "\r\n", "status=a\r\n", "\r\n"}));
}

TEST(Upstream, WithoutBlankLineEveryLineGoes) {
  // Built by hand with no blank line in RequestLines. So both lines go, then the empty body's
  // "\r\n" and the closing "\r\n".
  Rewrite r;
  r.RequestLines = {"A", "B"};
  r.RequestBody = "";
  EXPECT_EQ(UpstreamTexts(r), (Lines{"A\r\n", "B\r\n", "\r\n", "\r\n"}));
}

}  // namespace
}  // namespace pellix::proxy
