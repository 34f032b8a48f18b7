// The three routes a complete request takes: what goes upstream byte for byte,
// what the signer is asked to sign, and the refusals each route answers locally.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "proxy/routes/XV2Route.h"
#include "tests/proxy/RewriteSupport.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using testing::Context;
using testing::HandedOnFor;
using testing::kAuth;
using testing::kDigest;
using testing::kSigned;
using testing::kToken;
using testing::ShowsCredentialLine;
using testing::ShowsPostLine;
using testing::SignLog;
using Texts = std::vector<std::string>;

// Plain http on port 80, the scheme's default, so the forward cases expect "api.example" with no
// port in the URLs and the Host line.
const ApiOrigin kApi{false, "api.example", 80};
// Https on 8443, which is not the default, so the URLs and the Host line keep ":8443"; with
// kHttpsDefault the ":443" is left out instead.
const ApiOrigin kHttpsPort{true, "h", 8443};
const ApiOrigin kHttpsDefault{true, "h", 443};

// Each element of Rewrite::upstream is one line with its line break, so the signed line is
// compared in that form.
const std::string kSignedText = kSigned + "\r\n";
const std::string kFormType = "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string kTweetHi = "{\"text\":\"hi\"}";

std::string Length(const std::string& body) {
  // Counts bytes, not characters: kTweetHi is 13 bytes, so Length(kTweetHi) is "Content-Length:
  // 13\r\n", which the XV2 cases expect after the form is rewritten.
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// A multipart/form-data body of text fields, boundary "XyZ", without the line
// break a client may put after the closing delimiter.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  // One field {"status", "hi"} gives "--XyZ\r\nContent-Disposition: form-data;
  // name=\"status\"\r\n\r\nhi\r\n--XyZ--".
  std::string body;
  for (const auto& [name, value] : fields) {
    body +=
        "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  return body + "--XyZ--";
}
const std::string kMultipartType = "Content-Type: multipart/form-data; boundary=XyZ\r\n";

// ---- Fields that never go upstream ------------------------------------------------------

struct DroppedFieldCase {
  const char* name;
  // Points at one of the route constants; the test passes it to both HandedOnFor and Context.
  const Route* route;
  std::string head;  // the request line and the fields above the ones added
  std::string rest;  // the fields below them, the blank line and the body
};

class DroppedFieldTest : public ::testing::TestWithParam<DroppedFieldCase> {};

// Expect (answered here) and every field whose name holds '_' leave the
// request on each route, which otherwise goes upstream byte for byte as it
// would without them; the '_' names are given for the log.
TEST_P(DroppedFieldTest, ExpectAndUnderscoreNamesLeaveTheRequest) {
  const DroppedFieldCase& c = GetParam();
  // Two Expect fields in different letter case and two '_' names surround X-Kept, which must
  // survive; the comparison request below has only X-Kept in the same place, so any trace of the
  // dropped fields shows up as a difference.
  const std::string added =
      "Expect: 100-continue\r\nX_Forwarded_For: 10.0.0.1\r\nX-Kept: yes\r\n"
      "expect: other\r\nTransfer_Encoding: chunked\r\n";
  // Each rewrite gets its own log, so the equality check below shows that dropping the fields does
  // not change what the signer is asked.
  SignLog withLog;
  SignLog withoutLog;
  const Rewrite with = RewriteRequest(c.head + added + c.rest, Context(withLog, c.route, kApi));
  const Rewrite without =
      RewriteRequest(c.head + "X-Kept: yes\r\n" + c.rest, Context(withoutLog, c.route, kApi));
  ASSERT_TRUE(with.ForwardOk());
  ASSERT_TRUE(without.ForwardOk());
  EXPECT_EQ(with.upstream, without.upstream);
  EXPECT_EQ(with.shownLines, without.shownLines);
  EXPECT_EQ(withLog, withoutLog);
  // Without this check, the two upstreams could be equal because both lost X-Kept; it must appear
  // as one whole element with its line break.
  EXPECT_NE(std::find(with.upstream.begin(), with.upstream.end(), "X-Kept: yes\r\n"),
            with.upstream.end());
  // The names are listed in the order they appear and in their own letter case; Expect fields are
  // dropped but never listed.
  EXPECT_EQ(with.droppedFieldNames, (Texts{"X_Forwarded_For", "Transfer_Encoding"}));
  EXPECT_TRUE(without.droppedFieldNames.empty());
}

// LegacyBodyByMarks has no Host, Content-Type or Content-Length, so its body is bounded only by
// the blank lines around "status=hi"; Passthrough uses PUT, a method the other routes do not take.
INSTANTIATE_TEST_SUITE_P(
    Routes, DroppedFieldTest,
    ::testing::Values(
        DroppedFieldCase{"Legacy", kLegacyRoute,
                         "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuth,
                         kFormType + "Content-Length: 9\r\n\r\nstatus=hi"},
        DroppedFieldCase{"LegacyBodyByMarks", kLegacyRoute,
                         "POST /1/statuses/update.json HTTP/1.1\r\n",
                         kAuth + "\r\nstatus=hi\r\n\r\n"},
        DroppedFieldCase{"XV2", kXV2Route,
                         "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuth,
                         kFormType + "Content-Length: 9\r\n\r\nstatus=hi"},
        DroppedFieldCase{"Passthrough", kPassthroughRoute,
                         "PUT /1.1/x.json HTTP/1.1\r\nHost: localhost\r\n" + kAuth,
                         kFormType + "Content-Length: 9\r\n\r\nstatus=hi"}),
    test::CaseName());

// ---- Forwarded requests --------------------------------------------------------------

struct ForwardCase {
  const char* name;
  const Route* route;
  const ApiOrigin* api;
  std::string text;
  // Every element but a body ends in "\r\n"; a blank-line element "\r\n" separates the header
  // block from the body.
  Texts upstream;  // what goes to the API server, in sending order
  // Filled as {calls, method, URL without query, query, signed body}; the cases show the body
  // entry left empty for JSON, multipart and XV2 requests.
  SignLog sign;    // what the signer was asked, once
  std::string body;
  // Set to false only for the status updates whose path ends in .json; the passthrough cases keep
  // the default even for .json paths.
  bool xml = true;
  // RequestKind::Head is expected only for the HEAD case.
  RequestKind kind = RequestKind::Ordinary;
};

// On this route the request line becomes an absolute URL on the API origin, Host is replaced, the
// credential line becomes kSignedText where it stood, and a form body goes up followed by a line
// break and a blank line; multipart and JSON bodies go as their bytes and are not signed.
std::vector<ForwardCase> LegacyCases() {
  const std::string xmlHead = "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost:8080\r\n";
  const std::string xmlLine = "POST http://api.example/1/statuses/update.xml HTTP/1.1\r\n";
  const std::string xmlUrl = "http://api.example/1/statuses/update.xml";
  // Lines of the body that look like header lines are body bytes all the same.
  const std::string multipart = Multipart({{"status", "POST /x HTTP/1.1\r\nHost: y"}});
  // A JSON body with line breaks inside, so it cannot be taken for lines of a form.
  const std::string json = "{\r\n  \"status\": \"hi\"\r\n}";
  return {
      {"HttpsOriginKeepsItsPort",
       kLegacyRoute,
       &kHttpsPort,
       xmlHead + kAuth + kFormType + "Content-Length: 9\r\n\r\nstatus=hi",
       {"POST https://h:8443/1/statuses/update.xml HTTP/1.1\r\n", "Host: h:8443\r\n", kSignedText,
        kFormType, "Content-Length: 9\r\n", "\r\n", "status=hi\r\n", "\r\n"},
       {1, "POST", "https://h:8443/1/statuses/update.xml", "", "status=hi"},
       "status=hi"},
      {"HttpsOriginDropsTheDefaultPort",
       kLegacyRoute,
       &kHttpsDefault,
       "POST /1/statuses/update.json HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
           "\r\nstatus=hi\r\n\r\n",
       {"POST https://h/1/statuses/update.json HTTP/1.1\r\n", "Host: h\r\n", kSignedText, "\r\n",
        "status=hi\r\n", "\r\n"},
       {1, "POST", "https://h/1/statuses/update.json", "", "status=hi"},
       "status=hi",
       false},
      {"MultipartBodyGoesAsItsBytesUnsigned",
       kLegacyRoute,
       &kApi,
       xmlHead + kAuth + kMultipartType + Length(multipart) + "\r\n" + multipart,
       {xmlLine, "Host: api.example\r\n", kSignedText, kMultipartType, Length(multipart), "\r\n",
        multipart},
       {1, "POST", xmlUrl, "", ""},
       multipart},
      {"JsonBodyGoesAsItsBytesUnsigned",
       kLegacyRoute,
       &kApi,
       xmlHead + kAuth + "Content-Type: application/json\r\n" + Length(json) + "\r\n" + json,
       {xmlLine, "Host: api.example\r\n", kSignedText, "Content-Type: application/json\r\n",
        Length(json), "\r\n", json},
       {1, "POST", xmlUrl, "", ""},
       json},
      {"FormWithoutContentTypeKeepsTheBodyLineRule",
       kLegacyRoute,
       &kApi,
       xmlHead + kAuth + "Content-Length: 9\r\n\r\nstatus=hi",
       {xmlLine, "Host: api.example\r\n", kSignedText, "Content-Length: 9\r\n", "\r\n",
        "status=hi\r\n", "\r\n"},
       {1, "POST", xmlUrl, "", "status=hi"},
       "status=hi"},
      {"FormWithCharsetIsAForm",
       kLegacyRoute,
       &kApi,
       xmlHead + kAuth +
           "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
           "Content-Length: 9\r\n\r\nstatus=hi",
       {xmlLine, "Host: api.example\r\n", kSignedText,
        "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n",
        "Content-Length: 9\r\n", "\r\n", "status=hi\r\n", "\r\n"},
       {1, "POST", xmlUrl, "", "status=hi"},
       "status=hi"},
      {"LowerCaseHost",
       kLegacyRoute,
       &kApi,
       "POST /1/statuses/update.xml HTTP/1.1\r\nhost: localhost\r\n" + kAuth +
           "\r\nstatus=hi\r\n\r\n",
       {xmlLine, "Host: api.example\r\n", kSignedText, "\r\n", "status=hi\r\n", "\r\n"},
       {1, "POST", xmlUrl, "", "status=hi"},
       "status=hi"},
      {"UpperCaseHost",
       kLegacyRoute,
       &kApi,
       "POST /1/statuses/update.xml HTTP/1.1\r\nHOST: localhost\r\n" + kAuth +
           "\r\nstatus=hi\r\n\r\n",
       {xmlLine, "Host: api.example\r\n", kSignedText, "\r\n", "status=hi\r\n", "\r\n"},
       {1, "POST", xmlUrl, "", "status=hi"},
       "status=hi"},
      {"SecondLowerCaseAuthorizationNeverGoesUp",
       kLegacyRoute,
       &kApi,
       xmlHead + kAuth + "authorization: basic " + std::string(kToken) +
           "\r\nAccept: */*\r\n\r\nstatus=hi\r\n\r\n",
       {xmlLine, "Host: api.example\r\n", kSignedText, "Accept: */*\r\n", "\r\n", "status=hi\r\n",
        "\r\n"},
       {1, "POST", xmlUrl, "", "status=hi"},
       "status=hi"},
  };
}

// This route turns the status update into "POST /2/tweets" with a JSON body: Content-Type becomes
// application/json, Content-Length is counted again (13 for kTweetHi), other fields such as
// User-Agent and Accept stay in place, and the signer gets the URL with no body.
std::vector<ForwardCase> XV2Cases() {
  const std::string requestLine = "POST /2/tweets HTTP/1.1\r\n";
  const std::string url = "http://api.example/2/tweets";
  const std::string jsonType = "Content-Type: application/json\r\n";
  // The multipart fields in_reply_to_status_id=123 and status=hi become a reply object in this
  // form.
  const std::string reply = "{\"text\":\"hi\",\"reply\":{\"in_reply_to_tweet_id\":\"123\"}}";
  const std::string multipart = Multipart({{"status", "hi"}, {"in_reply_to_status_id", "123"}});
  return {
      {"FormBody",
       kXV2Route,
       &kApi,
       "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: bti\r\n" +
           kAuth + kFormType + "Content-Length: 9\r\nAccept: */*\r\n\r\nstatus=hi",
       {requestLine, "Host: api.example\r\n", "User-Agent: bti\r\n", kSignedText, jsonType,
        "Content-Length: 13\r\n", "Accept: */*\r\n", "\r\n", kTweetHi},
       {1, "POST", url, "", ""},
       kTweetHi},
      {"JsonFormWithoutContentHeaders",
       kXV2Route,
       &kApi,
       "POST /1/statuses/update.json HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
           "\r\nstatus=hi\r\n\r\n",
       {requestLine, "Host: api.example\r\n", kSignedText, jsonType, "Content-Length: 13\r\n",
        "\r\n", kTweetHi},
       {1, "POST", url, "", ""},
       kTweetHi,
       false},
      {"HttpsOrigin",
       kXV2Route,
       &kHttpsPort,
       "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuth + kFormType +
           "Content-Length: 9\r\n\r\nstatus=hi",
       {requestLine, "Host: h:8443\r\n", kSignedText, jsonType, "Content-Length: 13\r\n", "\r\n",
        kTweetHi},
       {1, "POST", "https://h:8443/2/tweets", "", ""},
       kTweetHi},
      {"MultipartBody",
       kXV2Route,
       &kApi,
       "POST /1/statuses/update.json HTTP/1.1\r\nHost: localhost\r\n" + kAuth + kMultipartType +
           Length(multipart) + "\r\n" + multipart,
       {requestLine, "Host: api.example\r\n", kSignedText, jsonType, Length(reply), "\r\n", reply},
       {1, "POST", url, "", ""},
       reply,
       false},
      {"AuthorizationAbovePostLineAndNoHost",
       kXV2Route,
       &kApi,
       kAuth + "POST /1/statuses/update.xml HTTP/1.1\r\nContent-Length: 9\r\n\r\nstatus=hi",
       {requestLine, "Host: api.example\r\n", kSignedText, "Content-Length: 13\r\n", jsonType,
        "\r\n", kTweetHi},
       {1, "POST", url, "", ""},
       kTweetHi},
      {"LowerCaseFieldNamesAndSecondCredential",
       kXV2Route,
       &kApi,
       "POST /1/statuses/update.xml HTTP/1.1\r\nhost: localhost\r\n" + kAuth +
           "content-type: application/x-www-form-urlencoded\r\nauthorization: basic " +
           std::string(kToken) + "\r\ncontent-length: 9\r\n\r\nstatus=hi",
       {requestLine, "Host: api.example\r\n", kSignedText, jsonType, "Content-Length: 13\r\n",
        "\r\n", kTweetHi},
       {1, "POST", url, "", ""},
       kTweetHi},
  };
}

// The request line keeps its origin-form target; the query is given to the signer on its own, as
// written, with duplicate keys, %2C and an empty value untouched, and the URL it gets has no
// query.
std::vector<ForwardCase> PassthroughCases() {
  const std::string json = "{\"status\":\"hi\"}";
  const std::string accept = "Accept: */*\r\n";
  return {
      {"GetWithQuery",
       kPassthroughRoute,
       &kApi,
       "GET /1.1/statuses/home_timeline.json?a=1&a=2&b=a%2Cb&c= HTTP/1.1\r\nHost: "
       "localhost:8080\r\n" +
           kAuth + accept + "\r\n",
       {"GET /1.1/statuses/home_timeline.json?a=1&a=2&b=a%2Cb&c= HTTP/1.1\r\n",
        "Host: api.example\r\n", kSignedText, accept, "\r\n"},
       {1, "GET", "http://api.example/1.1/statuses/home_timeline.json", "a=1&a=2&b=a%2Cb&c=", ""},
       ""},
      {"AbsoluteTargetNamingTheApi",
       kPassthroughRoute,
       &kApi,
       "GET http://API.example/1.1/x.json?q=1 HTTP/1.1\r\nHost: api.example\r\n" + kAuth + "\r\n",
       {"GET /1.1/x.json?q=1 HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText, "\r\n"},
       {1, "GET", "http://api.example/1.1/x.json", "q=1", ""},
       ""},
      {"AbsoluteTargetWithTheDefaultPort",
       kPassthroughRoute,
       &kApi,
       "GET http://api.example:80/1.1/x.json HTTP/1.1\r\n" + kAuth + "\r\n",
       {"GET /1.1/x.json HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText, "\r\n"},
       {1, "GET", "http://api.example/1.1/x.json", "", ""},
       ""},
      {"AbsoluteTargetWithTheApisPort",
       kPassthroughRoute,
       &kHttpsPort,
       "GET https://h:8443/1.1/x.json HTTP/1.1\r\nHost: h:8443\r\n" + kAuth + "\r\n",
       {"GET /1.1/x.json HTTP/1.1\r\n", "Host: h:8443\r\n", kSignedText, "\r\n"},
       {1, "GET", "https://h:8443/1.1/x.json", "", ""},
       ""},
      {"AbsoluteTargetWithoutPath",
       kPassthroughRoute,
       &kApi,
       "GET http://api.example?q=1 HTTP/1.1\r\n" + kAuth + "\r\n",
       {"GET /?q=1 HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText, "\r\n"},
       {1, "GET", "http://api.example/", "q=1", ""},
       ""},
      {"PostFormBodySigned",
       kPassthroughRoute,
       &kApi,
       "POST /1.1/statuses/update.json HTTP/1.1\r\nHost: localhost\r\n" + kAuth + kFormType +
           "Content-Length: 9\r\n\r\nstatus=hi",
       {"POST /1.1/statuses/update.json HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText,
        kFormType, "Content-Length: 9\r\n", "\r\n", "status=hi"},
       {1, "POST", "http://api.example/1.1/statuses/update.json", "", "status=hi"},
       "status=hi"},
      {"PostJsonBodyUnsigned",
       kPassthroughRoute,
       &kApi,
       "POST /2/tweets HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
           "Content-Type: application/json\r\n" + Length(json) + "\r\n" + json,
       {"POST /2/tweets HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText,
        "Content-Type: application/json\r\n", Length(json), "\r\n", json},
       {1, "POST", "http://api.example/2/tweets", "", ""},
       json},
      {"HeadIsAHead",
       kPassthroughRoute,
       &kApi,
       "HEAD /1.1/x.json HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\n",
       {"HEAD /1.1/x.json HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText, "\r\n"},
       {1, "HEAD", "http://api.example/1.1/x.json", "", ""},
       "",
       true,
       RequestKind::Head},
      {"HostAddedWhenAbsent",
       kPassthroughRoute,
       &kApi,
       "DELETE /1.1/x/1.json HTTP/1.1\r\n" + kAuth + accept + "\r\n",
       {"DELETE /1.1/x/1.json HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText, accept, "\r\n"},
       {1, "DELETE", "http://api.example/1.1/x/1.json", "", ""},
       ""},
      {"TwoHostLinesBecomeOne",
       kPassthroughRoute,
       &kApi,
       "GET /x HTTP/1.1\r\nHost: a\r\n" + kAuth + "host: b\r\n" + accept + "\r\n",
       {"GET /x HTTP/1.1\r\n", "Host: api.example\r\n", kSignedText, accept, "\r\n"},
       {1, "GET", "http://api.example/x", "", ""},
       ""},
      // Only a field named Host is the Host line here, unlike the status update's rule.
      {"ForwardedHostKept",
       kPassthroughRoute,
       &kApi,
       "GET /x HTTP/1.1\r\nX-Forwarded-Host: b\r\n" + kAuth + "\r\n",
       {"GET /x HTTP/1.1\r\n", "Host: api.example\r\n", "X-Forwarded-Host: b\r\n", kSignedText,
        "\r\n"},
       {1, "GET", "http://api.example/x", "", ""},
       ""},
      {"SecondCredentialDropped",
       kPassthroughRoute,
       &kApi,
       "GET /x HTTP/1.1\r\n" + accept + kAuth + "proxy-authorization: basic " +
           std::string(kToken) + "\r\n\r\n",
       {"GET /x HTTP/1.1\r\n", "Host: api.example\r\n", accept, kSignedText, "\r\n"},
       {1, "GET", "http://api.example/x", "", ""},
       ""},
  };
}

class ForwardTest : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardTest, SendsAndSigns) {
  const ForwardCase& c = GetParam();
  SignLog log;
  // The refusal and credential tests also hand the text through HandedOnFor for their route first.
  const Rewrite r = RewriteRequest(HandedOnFor(c.text, c.route), Context(log, c.route, *c.api));
  // A forwarded request gets no local reply of any kind.
  EXPECT_TRUE(r.replies.empty());
  ASSERT_EQ(r.outcome, RewriteOutcome::Forward);
  EXPECT_EQ(r.upstream, c.upstream);
  EXPECT_EQ(log, c.sign);
  EXPECT_EQ(r.RequestBody, c.body);
  EXPECT_EQ(r.xml, c.xml);
  EXPECT_EQ(r.kind, c.kind);
  // The method sent upstream is the one signed.
  ASSERT_FALSE(r.upstream.empty());
  EXPECT_TRUE(r.upstream.front().starts_with(c.sign.method + " ")) << r.upstream.front();
  // Only the XV2 route builds a tweet, and its JSON is exactly the body sent upstream.
  EXPECT_EQ(TweetOf(r) != nullptr, c.route == kXV2Route);
  if (TweetOf(r) != nullptr) {
    EXPECT_EQ(TweetOf(r)->json, c.body);
  }
  // The memo shows the header block as it went upstream, through its blank line.
  Texts shown;
  for (const std::string& text : c.upstream) {
    // Cuts the trailing "\r\n": "Host: h:8443\r\n" becomes "Host: h:8443", and the blank line
    // becomes "". The loop stops there, so body elements, which may not end in "\r\n", are never
    // cut.
    shown.push_back(text.substr(0, text.size() - 2));
    if (text == "\r\n") break;
  }
  EXPECT_EQ(r.shownLines, shown);
}

// One namer is reused by every instantiation below; gtest puts each instantiation's prefix before
// the case name.
auto CaseName = test::CaseName();

INSTANTIATE_TEST_SUITE_P(Legacy, ForwardTest, ::testing::ValuesIn(LegacyCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(XV2, ForwardTest, ::testing::ValuesIn(XV2Cases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Passthrough, ForwardTest, ::testing::ValuesIn(PassthroughCases()),
                         CaseName);

// The API server reads the header block up to its first empty line: the signed
// line must stand within it, and no Content-Length after it, or the rest of the
// request reads as another one.
// A line of blanks alone inside the header block would end it for the line
// rules, which trim it, but not for the completion test: such a request is
// refused before any route reads it, whatever comes after the line.
TEST(UpstreamHeaderBlock, LineOfBlanksIsRefusedBeforeAnyRoute) {
  const std::string line = "POST /1/statuses/update.xml HTTP/1.1\r\n";
  const std::string rest = kFormType + "Content-Length: 9\r\n\r\nstatus=hi";
  // In the first text, a space-and-tab line hides kAuth below it; in the second, a single space
  // follows kAuth. Both must be refused for both request shapes.
  for (const std::string& text :
       {line + "Accept: */*\r\n \t\r\n" + kAuth + rest, line + kAuth + " \r\n" + rest}) {
    for (const RequestShape shape : {RequestShape::StatusUpdate, RequestShape::AnyRequest}) {
      // Labels any failure with the text that caused it, since two texts share this loop.
      SCOPED_TRACE(text);
      EXPECT_EQ(TestCompletion(text, shape).state, Completion::BadRequest);
    }
  }
}

// ---- Refused requests ----------------------------------------------------------------

struct RefusalCase {
  const char* name;
  const Route* route;
  std::string text;
  std::vector<LocalReply> replies;
  // True when the reply must be followed by closing the connection (AnswerAndClose), false for
  // Answer.
  bool closeAfterReplies;
};

// A Basic credential other than kAuth's; the refusal test checks that its token text never reaches
// the shown lines.
const std::string kWrongAuth = "Authorization: Basic d3Jvbmc6cGFzcw==\r\n";

std::string StatusUpdate(const std::string& headers, const std::string& body) {
  // Builds a status update with Host and a Content-Length counted from the body, so the body can
  // change without editing the length.
  return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + headers + Length(body) +
         "\r\n" + body;
}

// Faults in the form's content (no status, bad UTF-8, a file part, an unclosed multipart, a JSON
// body) close the connection after the reply; credential and method refusals keep it open.
std::vector<RefusalCase> XV2Refusals() {
  // A second part with a filename, a non-text Content-Type and binary bytes; the text part before
  // it is valid, so only the file part can cause the refusal.
  const std::string file =
      "--XyZ\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\nhi\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"media\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--XyZ--";
  return {
      {"NoStatus",
       kXV2Route,
       StatusUpdate(kAuth + kFormType, "source=bti"),
       {LocalReply::BadRequest},
       true},
      {"BadUtf8",
       kXV2Route,
       StatusUpdate(kAuth + kFormType, "status=%FF"),
       {LocalReply::BadRequest},
       true},
      {"FilePart",
       kXV2Route,
       StatusUpdate(kAuth + kMultipartType, file),
       {LocalReply::MediaUnsupported},
       true},
      {"MultipartWithoutClosingDelimiter",
       kXV2Route,
       StatusUpdate(kAuth + kMultipartType,
                    "--XyZ\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\nhi\r\n"),
       {LocalReply::BadRequest},
       true},
      {"JsonBody",
       kXV2Route,
       StatusUpdate(kAuth + "Content-Type: application/json\r\n", "{\"status\":\"hi\"}"),
       {LocalReply::BadRequest},
       true},
      {"WrongCredential",
       kXV2Route,
       StatusUpdate(kWrongAuth + kFormType, "status=hi"),
       {LocalReply::WrongCredential},
       false},
      // The credential is judged first; the form is not read for a refused one.
      {"WrongCredentialAndNoStatus",
       kXV2Route,
       StatusUpdate(kWrongAuth + kFormType, "a=b"),
       {LocalReply::WrongCredential},
       false},
      {"NoCredential",
       kXV2Route,
       StatusUpdate(kFormType, "status=hi"),
       {LocalReply::MissingCredential},
       false},
      {"NoPostLine",
       kXV2Route,
       "GET /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\n",
       {LocalReply::MethodNotAllowed},
       false},
  };
}

// Every passthrough refusal keeps the connection open.
std::vector<RefusalCase> PassthroughRefusals() {
  return {
      {"OptionsIsUnknown",
       kPassthroughRoute,
       "OPTIONS /x HTTP/1.1\r\n" + kAuth + "\r\n",
       {LocalReply::UnknownMethod},
       false},
      {"LowerCaseMethodIsUnknown",
       kPassthroughRoute,
       "get /x HTTP/1.1\r\n" + kAuth + "\r\n",
       {LocalReply::UnknownMethod},
       false},
      {"NoAuthorization",
       kPassthroughRoute,
       "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
       {LocalReply::MissingCredential},
       false},
      {"WrongCredential",
       kPassthroughRoute,
       "GET /x HTTP/1.1\r\n" + kWrongAuth + "\r\n",
       {LocalReply::WrongCredential},
       false},
      {"AbsoluteTargetNamingAnotherHost",
       kPassthroughRoute,
       "GET http://other.example/x HTTP/1.1\r\n" + kAuth + "\r\n",
       {LocalReply::BadRequest},
       false},
      {"AbsoluteTargetWithAnotherPort",
       kPassthroughRoute,
       "GET http://api.example:8080/x HTTP/1.1\r\n" + kAuth + "\r\n",
       {LocalReply::BadRequest},
       false},
      {"AbsoluteTargetWithAnotherScheme",
       kPassthroughRoute,
       "GET ftp://api.example/x HTTP/1.1\r\n" + kAuth + "\r\n",
       {LocalReply::BadRequest},
       false},
      {"TargetNeitherOriginNorAbsolute",
       kPassthroughRoute,
       "GET x HTTP/1.1\r\n" + kAuth + "\r\n",
       {LocalReply::BadRequest},
       false},
  };
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, AnswersLocally) {
  const RefusalCase& c = GetParam();
  SignLog log;
  const Rewrite r = RewriteRequest(HandedOnFor(c.text, c.route), Context(log, c.route, kApi));
  // Replies are compared as a list, so both their number and their order matter.
  EXPECT_EQ(r.replies, c.replies);
  EXPECT_EQ(r.outcome,
            c.closeAfterReplies ? RewriteOutcome::AnswerAndClose : RewriteOutcome::Answer);
  EXPECT_FALSE(r.ForwardOk());
  // A refused request never reaches the signer and sends nothing upstream.
  EXPECT_EQ(log.calls, 0);
  EXPECT_TRUE(r.upstream.empty());
  EXPECT_EQ(TweetOf(r), nullptr);
  // The memo may still hold lines of a refused request, but never the token of either credential.
  for (const std::string& line : r.shownLines) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("d3Jvbmc6cGFzcw=="), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(XV2, RefusalTest, ::testing::ValuesIn(XV2Refusals()), CaseName);
INSTANTIATE_TEST_SUITE_P(Passthrough, RefusalTest, ::testing::ValuesIn(PassthroughRefusals()),
                         CaseName);

// ---- An absolute target must name the API's port ----------------------------------------

struct TargetPortCase {
  const char* name;
  const ApiOrigin* api;
  std::string target;
  bool forwarded;
};

class TargetPortTest : public ::testing::TestWithParam<TargetPortCase> {};

// A target without a port names the scheme's default: to an API on another
// port it names another server, and is refused as another host is.
TEST_P(TargetPortTest, ForwardsOnlyTheApisPort) {
  const TargetPortCase& c = GetParam();
  SignLog log;
  // The request has no Host field, so only the target can name a host and port.
  const Rewrite r = RewriteRequest(
      HandedOnFor("GET " + c.target + " HTTP/1.1\r\n" + kAuth + "\r\n", kPassthroughRoute),
      Context(log, kPassthroughRoute, *c.api));
  EXPECT_EQ(r.ForwardOk(), c.forwarded);
  // A refusal here is exactly one BadRequest reply; a forwarded request has none.
  EXPECT_EQ(r.replies, c.forwarded ? std::vector<LocalReply>{}
                                   : std::vector<LocalReply>{LocalReply::BadRequest});
}

const ApiOrigin kPort8080{false, "api.example", 8080};

INSTANTIATE_TEST_SUITE_P(
    Passthrough, TargetPortTest,
    ::testing::Values(
        TargetPortCase{"DefaultApiWithoutPort", &kApi, "http://api.example/x", true},
        TargetPortCase{"DefaultApiWithItsPort", &kApi, "http://api.example:80/x", true},
        TargetPortCase{"DefaultApiWithAnotherPort", &kApi, "http://api.example:8080/x", false},
        TargetPortCase{"ApiOn8080WithoutPort", &kPort8080, "http://api.example/x", false},
        TargetPortCase{"ApiOn8080WithPort80", &kPort8080, "http://api.example:80/x", false},
        TargetPortCase{"ApiOn8080WithItsPort", &kPort8080, "http://api.example:8080/x", true},
        TargetPortCase{"ApiOn8080OriginForm", &kPort8080, "/x", true},
        TargetPortCase{"HttpsApiWithoutPort", &kHttpsDefault, "https://h/x", true},
        TargetPortCase{"HttpsApiOn8443WithoutPort", &kHttpsPort, "https://h/x", false},
        TargetPortCase{"HttpsApiOn8443WithPort443", &kHttpsPort, "https://h:443/x", false},
        TargetPortCase{"EmptyPort", &kApi, "http://api.example:/x", false}),
    CaseName);

// ---- The status update's credential check is one for both routes --------------------

struct CheckCase {
  const char* name;
  // There is no Host line, so the request line is followed directly by these fields.
  std::string headers;  // between the request line and the form's lines
  // Passed to Context as the digest the credential is judged against; EmptyDigest and
  // UpperCaseDigest show that a right token with another digest is refused.
  std::string_view digest;
  std::vector<LocalReply> replies;
};

std::vector<CheckCase> CheckCases() {
  const std::string token(kToken);
  // Field name and scheme are matched without regard to case, and Proxy-Authorization counts. A
  // Digest scheme counts as no credential. Each credential field is judged in order with one reply
  // per bad one, so MissingThenWrong expects two replies. Trailing text after the token makes it
  // wrong.
  return {
      {"Right", kAuth, kDigest, {}},
      {"Wrong", kWrongAuth, kDigest, {LocalReply::WrongCredential}},
      {"OtherScheme",
       "Authorization: Digest username=\"u\"\r\n",
       kDigest,
       {LocalReply::MissingCredential}},
      {"None", "Accept: */*\r\n", kDigest, {LocalReply::MissingCredential}},
      {"LowerCaseNameAndScheme", "authorization: basic " + token + "\r\n", kDigest, {}},
      {"ProxyAuthorization", "Proxy-Authorization: Basic " + token + "\r\n", kDigest, {}},
      {"RightTwice", kAuth + "AUTHORIZATION: BASIC " + token + "\r\n", kDigest, {}},
      {"RightThenWrong", kAuth + kWrongAuth, kDigest, {LocalReply::WrongCredential}},
      {"MissingThenWrong",
       "Authorization: None\r\n" + kWrongAuth,
       kDigest,
       {LocalReply::MissingCredential, LocalReply::WrongCredential}},
      {"EmptyDigest", kAuth, "", {LocalReply::WrongCredential}},
      {"UpperCaseDigest", kAuth, "17087CD3427D41CC6FCFB541394C02E0", {LocalReply::WrongCredential}},
      {"TokenWithTrailingText",
       "Authorization: Basic " + token + " x\r\n",
       kDigest,
       {LocalReply::WrongCredential}},
  };
}

class SameCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SameCheckTest, XV2JudgesAsLegacy) {
  const CheckCase& c = GetParam();
  // Both routes read the same text, handed on as the XV2 route would pass it, so any difference
  // comes from the routes alone.
  const std::string text = HandedOnFor("POST /1/statuses/update.xml HTTP/1.1\r\n" + c.headers +
                                           kFormType + "Content-Length: 9\r\n\r\nstatus=hi",
                                       kXV2Route);
  SignLog legacyLog;
  SignLog v2Log;
  const Rewrite legacy = RewriteRequest(text, Context(legacyLog, kLegacyRoute, kApi, c.digest));
  const Rewrite v2 = RewriteRequest(text, Context(v2Log, kXV2Route, kApi, c.digest));
  EXPECT_EQ(legacy.replies, c.replies);
  EXPECT_EQ(v2.replies, c.replies);
  // Besides the replies, the two routes must agree on forwarding, on whether the memo shows the
  // credential and POST lines, and on how often the signer is called.
  EXPECT_EQ(v2.ForwardOk(), legacy.ForwardOk());
  EXPECT_EQ(ShowsCredentialLine(v2.shownLines), ShowsCredentialLine(legacy.shownLines));
  EXPECT_EQ(ShowsPostLine(v2.shownLines), ShowsPostLine(legacy.shownLines));
  EXPECT_EQ(v2Log.calls, legacyLog.calls);
  // A refused credential keeps the connection on both routes.
  EXPECT_NE(v2.outcome, RewriteOutcome::AnswerAndClose);
}

INSTANTIATE_TEST_SUITE_P(XV2, SameCheckTest, ::testing::ValuesIn(CheckCases()), CaseName);

}  // namespace
}  // namespace pellix::proxy
