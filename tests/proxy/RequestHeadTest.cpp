// The request's head as the line rules read it once for the credential check
// and the route: its trimmed lines, its fields, its request line and its body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/RequestHead.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

// One request and what its head must read as; the expected fields and request line are flattened
// to strings so each case reads as one table row.
struct HeadCase {
  const char* name;
  std::string request;
  std::vector<std::string> lines;
  // The number is the field's index among the trimmed lines, counting the first non-empty line as
  // 0: in StatusUpdate, Host is @1 behind the request line.
  std::vector<std::string> fields;  // "name=value@line"
  std::string requestLine;          // "method|target|version", empty when not one
  std::string body;
  // Cases leave it true unless the input lacks the blank line that closes the head, as
  // HeadNotEnded and Empty do.
  bool headerEnded = true;
};

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, ReadsTheHeadOnce) {
  const HeadCase& c = GetParam();
  const RequestHead head = ReadRequestHead(c.request);
  EXPECT_EQ(head.lines, c.lines);
  std::vector<std::string> fields;
  for (const HeadField& field : head.fields) {
    // Joining name, value and line lets one EXPECT_EQ check order, trimming and line indexes at
    // once.
    fields.push_back(std::string(field.name) + "=" + std::string(field.value) + "@" +
                     std::to_string(field.line));
  }
  EXPECT_EQ(fields, c.fields);
  EXPECT_EQ(head.requestLineOk, !c.requestLine.empty());
  // The three parts are joined and compared only when the request line was accepted, so a rejected
  // line leaves them unchecked.
  if (head.requestLineOk) {
    EXPECT_EQ(
        std::string(head.method) + "|" + std::string(head.target) + "|" + std::string(head.version),
        c.requestLine);
  }
  EXPECT_EQ(head.body, c.body);
  EXPECT_EQ(head.headerEnded, c.headerEnded);
  // The same reading as the line rules' own helpers.
  EXPECT_EQ(head.lines, SplitRequestLines(head.block));
  // The names mix letter cases and include ones absent from some requests, so Value and
  // HeaderValue must agree on case folding, on a missing name, and on which of "X: a" and "x: b"
  // is returned.
  for (const char* name : {"Host", "content-type", "Content-Length", "X"}) {
    EXPECT_EQ(head.Value(name), HeaderValue(head.block, name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestHeadTest,
    ::testing::Values(
        HeadCase{"StatusUpdate",
                 "POST /1/statuses/update.xml HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n"
                 "status=hi",
                 {"POST /1/statuses/update.xml HTTP/1.1", "Host: a", "Content-Length: 9"},
                 {"Host=a@1", "Content-Length=9@2"},
                 "POST|/1/statuses/update.xml|HTTP/1.1",
                 "status=hi"},
        HeadCase{"LeadingEmptyLinesSkipped",
                 "\r\n\r\nGET / HTTP/1.1\r\nX: 1\r\n\r\n",
                 {"GET / HTTP/1.1", "X: 1"},
                 {"X=1@1"},
                 "GET|/|HTTP/1.1",
                 ""},
        HeadCase{"ValuesTrimmedFirstOfANameWins",
                 "GET / HTTP/1.1\r\nX:  a \t\r\nx: b\r\n\r\n",
                 {"GET / HTTP/1.1", "X:  a", "x: b"},
                 {"X=a@1", "x=b@2"},
                 "GET|/|HTTP/1.1",
                 ""},
        HeadCase{"AbsoluteTargetWithColon",
                 "GET http://api.example/x HTTP/1.1\r\n\r\n",
                 {"GET http://api.example/x HTTP/1.1"},
                 {"GET http=//api.example/x HTTP/1.1@0"},
                 "GET|http://api.example/x|HTTP/1.1",
                 ""},
        HeadCase{"NoRequestLine", "Host: a\r\n\r\n", {"Host: a"}, {"Host=a@0"}, "", ""},
        HeadCase{"OneBlankIsNoRequestLine", "GET /\r\n\r\n", {"GET /"}, {}, "", ""},
        HeadCase{"BodyAfterTheFirstBlankLine",
                 "POST / HTTP/1.1\r\n\r\na\r\n\r\nb",
                 {"POST / HTTP/1.1"},
                 {},
                 "POST|/|HTTP/1.1",
                 "a\r\n\r\nb"},
        HeadCase{"HeadNotEnded",
                 "POST / HTTP/1.1\r\nHost: a\r\n",
                 {"POST / HTTP/1.1", "Host: a"},
                 {"Host=a@1"},
                 "POST|/|HTTP/1.1",
                 "",
                 false},
        HeadCase{"Empty", "", {}, {}, "", "", false}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
