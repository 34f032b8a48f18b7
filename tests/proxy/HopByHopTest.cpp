// The fields that concern one connection alone, in a request sent on a
// kept-alive upstream connection and in the reply a local client gets, and
// when an upstream connection may carry the next exchange.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/rules/HopByHop.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using State = ResponseFramer::State;

// Fields that leave every request, kept-alive connection or not.
TEST(DroppedRequestField, ExpectAndNamesHoldingAnUnderscore) {
  // Expect is dropped whatever its case, and so is any name that holds an underscore anywhere,
  // even a lone "_".
  for (const char* name : {"Expect", "expect", "EXPECT", "Transfer_Encoding", "X_Forwarded_For",
                           "_", "Content_Length"}) {
    EXPECT_TRUE(IsDroppedRequestField(name)) << name;
  }
  // Only exact names count: "Expect-CT" and "Expected" stay, and so do the hyphenated forms of the
  // underscored names above.
  for (const char* name : {"Expect-CT", "Expected", "X-Forwarded-For", "Transfer-Encoding",
                           "Content-Length", "Host"}) {
    EXPECT_FALSE(IsDroppedRequestField(name)) << name;
  }
}

struct RequestCase {
  const char* name;
  // Full "Name: value" lines without CRLF. Each test puts them after the request line and before a
  // closing Host line.
  std::vector<std::string> fields;  // header lines between the request line and Host
  // The lines expected to survive, in their original order.
  std::vector<std::string> kept;
};

class DropHopByHopTest : public testing::TestWithParam<RequestCase> {};

TEST_P(DropHopByHopTest, LeavesTheUpstreamHeadAndTheShownLines) {
  const RequestCase& c = GetParam();
  // shownLines holds the head as plain lines, ending in an empty line for the blank line. upstream
  // holds the same lines with CRLF, and then the body.
  Rewrite request;
  request.shownLines.push_back("POST /1/statuses/update.xml HTTP/1.1");
  request.upstream.push_back("POST /1/statuses/update.xml HTTP/1.1\r\n");
  for (const std::string& field : c.fields) {
    request.shownLines.push_back(field);
    request.upstream.push_back(field + "\r\n");
  }
  request.shownLines.push_back("Host: api.example");
  request.upstream.push_back("Host: api.example\r\n");
  request.shownLines.emplace_back();
  request.upstream.emplace_back("\r\n");
  // A body that reads like a field is not part of the head.
  request.upstream.emplace_back("Keep-Alive: body\r\n");

  // Both lists must lose the same fields. The body piece that follows the blank line must not be
  // read as a field, or Keep-Alive would strip it.
  DropHopByHopFields(request);

  std::vector<std::string> shown = {"POST /1/statuses/update.xml HTTP/1.1"};
  std::vector<std::string> sent = {"POST /1/statuses/update.xml HTTP/1.1\r\n"};
  for (const std::string& field : c.kept) {
    shown.push_back(field);
    sent.push_back(field + "\r\n");
  }
  shown.insert(shown.end(), {"Host: api.example", ""});
  sent.insert(sent.end(), {"Host: api.example\r\n", "\r\n", "Keep-Alive: body\r\n"});
  EXPECT_EQ(request.shownLines, shown);
  EXPECT_EQ(request.upstream, sent);
}

// The engine's one serialization of a route's request: the same texts, and
// with connections kept alive the same fields left out.
TEST_P(DropHopByHopTest, SerializedOnceFromTheRoutesRequest) {
  const RequestCase& c = GetParam();
  // Without keep-alive every field passes through; with it, the same fields go as with
  // DropHopByHopFields.
  for (const bool keepAlive : {false, true}) {
    Rewrite request;
    request.request.headerLines.push_back("POST /1/statuses/update.xml HTTP/1.1");
    request.request.headerLines.insert(request.request.headerLines.end(), c.fields.begin(),
                                       c.fields.end());
    request.request.headerLines.push_back("Host: api.example");
    // The body text reads like a field on purpose; serialization must put it after the blank line
    // and leave it untouched.
    request.request.bodyTexts = {"Keep-Alive: body\r\n"};
    // shownLines starts as the header lines plus the blank line, so serializing has to trim it in
    // step with what it sends.
    request.shownLines = request.request.headerLines;
    request.shownLines.emplace_back();

    SerializeUpstream(request, keepAlive);

    const std::vector<std::string>& fields = keepAlive ? c.kept : c.fields;
    std::vector<std::string> sent = {"POST /1/statuses/update.xml HTTP/1.1\r\n"};
    for (const std::string& field : fields) sent.push_back(field + "\r\n");
    sent.insert(sent.end(), {"Host: api.example\r\n", "\r\n", "Keep-Alive: body\r\n"});
    EXPECT_EQ(request.upstream, sent) << keepAlive;
    // Three lines besides the fields: the request line, Host and the blank line.
    EXPECT_EQ(request.shownLines.size(), fields.size() + 3) << keepAlive;
  }
}

// Names listed by Connection are matched whatever their case, with blanks and empty list items
// skipped, and the Connection field itself goes too. A field is dropped even when the Connection
// line that names it comes later in the head. Content-Length, Authorization and Content-Type stay
// even when Connection lists them.
INSTANTIATE_TEST_SUITE_P(
    Requests, DropHopByHopTest,
    testing::Values(
        RequestCase{"NoneAtAll",
                    {"Content-Length: 3", "X-Client: a"},
                    {"Content-Length: 3", "X-Client: a"}},
        RequestCase{"FixedNamesInAnyCase",
                    {"connection: close", "KEEP-ALIVE: timeout=5", "Proxy-Connection: keep-alive",
                     "TE: trailers", "Upgrade: h2c", "Accept: */*"},
                    {"Accept: */*"}},
        RequestCase{"NamedByConnection",
                    {"Connection: X-Trace ,, x-hop", "X-Trace: 1", "X-Hop: 2", "X-Other: 3"},
                    {"X-Other: 3"}},
        RequestCase{"NamedInALaterConnectionField",
                    {"X-Trace: 1", "Connection: keep-alive", "Connection: x-trace"},
                    {}},
        RequestCase{"FramingAndSignedFieldsStay",
                    {"Connection: Content-Length, Authorization, Content-Type, Transfer-Encoding",
                     "Content-Length: 3", "Authorization: OAuth x", "Content-Type: text/plain"},
                    {"Content-Length: 3", "Authorization: OAuth x", "Content-Type: text/plain"}}),
    test::CaseName());

struct ReplyCase {
  const char* name;
  std::string received;
  // Lines end as in the received head, so a head with bare LF is given back with bare LF.
  std::string forClient;  // the head as the client gets it; empty: the head has not ended
  std::size_t bodyBytes;  // received bytes after the head
  // Whether the upstream side keeps the connection open; this is separate from the "Connection:
  // close" the client always gets.
  bool persistent;
};

class ReadReplyHeadTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReplyHeadTest, GivesTheClientsHeadAndWhetherTheConnectionStays) {
  const ReplyCase& c = GetParam();
  const std::optional<ReplyHead> head = ReadReplyHead(c.received);
  // An empty forClient means the reader must give no head at all, so no other field of the case is
  // checked.
  if (c.forClient.empty()) {
    EXPECT_FALSE(head);
    return;
  }
  ASSERT_TRUE(head);
  EXPECT_EQ(head->forClient, c.forClient);
  // length counts the head bytes taken from the front of received. For
  // "ServerCloseIsNotPersistent" that is the whole text less the two body bytes "ok".
  EXPECT_EQ(head->length, c.received.size() - c.bodyBytes);
  EXPECT_EQ(head->persistent, c.persistent);
}

const std::string kLength = "Content-Length: 2\r\n";

// When any hop-by-hop field is dropped, "Connection: close" takes the place of the first one
// dropped: in "BareLineFeeds" it stands where Keep-Alive stood. A head with nothing dropped is
// passed on byte for byte, with no close added. Interim 1xx blocks, and a leading blank line, pass
// through unchanged, X-Hop included; only the final head is rewritten. HTTP/1.0 and 101 replies
// are never persistent. A head that has not ended, or holds only an interim block, gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadReplyHeadTest,
    testing::Values(
        ReplyCase{"WithoutHopByHopFieldsUnchanged", "HTTP/1.1 200 OK\r\n" + kLength + "\r\nok",
                  "HTTP/1.1 200 OK\r\n" + kLength + "\r\n", 2, true},
        ReplyCase{"KeepAliveBecomesClose",
                  "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n" + kLength +
                      "Keep-Alive: timeout=5\r\n\r\nok",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\n" + kLength + "\r\n", 2, true},
        ReplyCase{"ServerCloseIsNotPersistent",
                  "HTTP/1.1 200 OK\r\n" + kLength + "connection: Close\r\n\r\nok",
                  "HTTP/1.1 200 OK\r\n" + kLength + "Connection: close\r\n\r\n", 2, false},
        ReplyCase{"FieldNamedByConnectionGoes",
                  "HTTP/1.1 200 OK\r\nX-Hop: 1\r\nConnection: x-hop\r\n" + kLength + "\r\nok",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\n" + kLength + "\r\n", 2, true},
        ReplyCase{"BareLineFeeds", "HTTP/1.1 204 No Content\nKeep-Alive: 5\nDate: x\n\n",
                  "HTTP/1.1 204 No Content\nConnection: close\nDate: x\n\n", 0, true},
        ReplyCase{"Http10IsNotPersistent", "HTTP/1.0 200 OK\r\n" + kLength + "\r\nok",
                  "HTTP/1.0 200 OK\r\n" + kLength + "\r\n", 2, false},
        ReplyCase{"InterimBlocksPassAsTheyCame",
                  "\r\nHTTP/1.1 100 Continue\r\nX-Hop: 1\r\n\r\nHTTP/1.1 200 OK\r\nUpgrade: "
                  "h2c\r\n" +
                      kLength + "\r\nok",
                  "\r\nHTTP/1.1 100 Continue\r\nX-Hop: 1\r\n\r\nHTTP/1.1 200 OK\r\nConnection: "
                  "close\r\n" +
                      kLength + "\r\n",
                  2, true},
        ReplyCase{"SwitchingProtocolsIsNotPersistent",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
                  "HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\n", 0, false},
        ReplyCase{"HeadNotEnded", "HTTP/1.1 200 OK\r\n" + kLength, "", 0, false},
        ReplyCase{"OnlyAnInterimBlock", "HTTP/1.1 100 Continue\r\n\r\n", "", 0, false}),
    test::CaseName());

struct ReuseCase {
  const char* name;
  // Braced as the framer's state, then whether the reply was persistent, then whether bytes
  // followed the reply.
  ExchangeEnd end;
  bool reuse;
};

class MayReuseTest : public testing::TestWithParam<ReuseCase> {};

// Only a reply the framer saw through to Complete, marked persistent, with no bytes after it, lets
// the connection carry the next exchange.
TEST_P(MayReuseTest, OnlyAFramedPersistentReplyWithNothingAfter) {
  EXPECT_EQ(MayReuseConnection(GetParam().end), GetParam().reuse);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MayReuseTest,
    testing::Values(ReuseCase{"FramedAndPersistent", {State::Complete, true, false}, true},
                    ReuseCase{"ServerSaidClose", {State::Complete, false, false}, false},
                    ReuseCase{"BytesAfterTheReply", {State::Complete, true, true}, false},
                    ReuseCase{"RunsToTheClose", {State::Body, true, false}, false},
                    ReuseCase{"Unframed", {State::Unframed, true, false}, false},
                    ReuseCase{"HeadUnfinished", {State::Head, true, false}, false}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
