// What an HTTP/1.0 client gets of a chunked reply: which requests are HTTP/1.0,
// and the head that goes with the decoded body.

#include <gtest/gtest.h>

#include <string>

#include "proxy/rules/Http10Reply.h"
#include "proxy/rules/ResponseFramer.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

struct VersionCase {
  const char* name;
  const char* request;
  bool http10;
};

class Http10RequestTest : public testing::TestWithParam<VersionCase> {};

TEST_P(Http10RequestTest, ReadsTheVersionOfTheRequestLine) {
  EXPECT_EQ(IsHttp10Request(GetParam().request), GetParam().http10);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Http10RequestTest,
    testing::Values(
        VersionCase{"Http10", "POST /1/statuses/update.xml HTTP/1.0\r\nHost: x\r\n\r\n", true},
        VersionCase{"Http11", "POST /1/statuses/update.xml HTTP/1.1\r\nHost: x\r\n\r\n", false},
        VersionCase{"AfterEmptyLines", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", true},
        VersionCase{"BareLineFeed", "GET / HTTP/1.0\n\n", true},
        // The version is case-sensitive (RFC 9112 section 2.3).
        VersionCase{"LowerCase", "GET / http/1.0\r\n\r\n", false},
        // Only the request line counts.
        VersionCase{"InAField", "GET / HTTP/1.1\r\nX: HTTP/1.0\r\n\r\n", false},
        VersionCase{"NoVersion", "GET /\r\n\r\n", false}, VersionCase{"Empty", "", false}),
    test::CaseName());

struct HeadCase {
  const char* name;
  std::string head;
  std::string forClient;
};

class UnchunkedHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(UnchunkedHeadTest, LeavesNoFramingButTheClose) {
  EXPECT_EQ(UnchunkedHead(GetParam().head), GetParam().forClient);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, UnchunkedHeadTest,
    testing::Values(
        HeadCase{"Chunked",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
                 "X-Rate-Limit-Remaining: 9\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Rate-Limit-Remaining: 9\r\n"
                 "Connection: close\r\n\r\n"},
        // The ignored Content-Length, the hop-by-hop fields and the one a
        // Connection field names go, folded lines with them; names in any case.
        HeadCase{"FramingAndHopByHopFields",
                 "HTTP/1.1 201 Created\r\ntransfer-encoding: gzip,\r\n chunked\r\n"
                 "Content-Length: 12\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
                 "X-Hop: 1\r\nTrailer: X-Sum\r\nX-Kept: 2\r\n\r\n",
                 "HTTP/1.1 201 Created\r\nTrailer: X-Sum\r\nX-Kept: 2\r\nConnection: "
                 "close\r\n\r\n"},
        // An interim reply passes; the close goes into the final block.
        HeadCase{"AfterAnInterimReply",
                 "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n",
                 "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        HeadCase{"BareLineFeeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nX: 1\n\n",
                 "HTTP/1.1 200 OK\nX: 1\nConnection: close\n\n"}),
    test::CaseName());

class InterimRepliesTest : public testing::TestWithParam<HeadCase> {};

TEST_P(InterimRepliesTest, LeaveTheHeadForAnHttp10Client) {
  EXPECT_EQ(WithoutInterimReplies(GetParam().head), GetParam().forClient);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, InterimRepliesTest,
    testing::Values(
        HeadCase{"Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: 1\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
        HeadCase{"SeveralWithFields",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                 "HTTP/1.1 201 Created\r\n\r\n",
                 "HTTP/1.1 201 Created\r\n\r\n"},
        HeadCase{"BareLineFeeds", "HTTP/1.1 102 Processing\n\nHTTP/1.1 200 OK\nA: 1\n\n",
                 "HTTP/1.1 200 OK\nA: 1\n\n"},
        // Empty lines before a status line belong to no reply.
        HeadCase{"EmptyLinesBetween",
                 "\r\nHTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
                 "\r\nHTTP/1.1 200 OK\r\n\r\n"},
        HeadCase{"NoInterim", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
        // 101 is a final reply: it ends the head.
        HeadCase{"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
                 "HTTP/1.1 101 Switching Protocols\r\n\r\n"}),
    test::CaseName());

// The head and the body sink together: a chunked reply, cut anywhere, becomes
// one an HTTP/1.0 client reads to the close.
TEST(Http10ReplyTest, ChunkedReplyBecomesOneEndedByTheClose) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n7\r\n, world\r\n"
      "0\r\nX-Sum: 1\r\n\r\n";
  for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
    ResponseFramer framer;
    std::string body;
    framer.SetBodySink(&body);
    std::string head;
    for (const std::string_view piece :
         {std::string_view(reply).substr(0, cut), std::string_view(reply).substr(cut)}) {
      const std::size_t before = body.size();
      framer.Feed(piece);
      if (head.empty() && framer.state() != ResponseFramer::State::Head) {
        head = reply.substr(0, static_cast<std::size_t>(framer.headLength()));
        EXPECT_TRUE(framer.chunked());
      }
      EXPECT_LE(body.size() - before, piece.size());
    }
    ASSERT_EQ(framer.state(), ResponseFramer::State::Complete) << "cut at " << cut;
    EXPECT_EQ(UnchunkedHead(head) + body,
              "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello, world")
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace pellix::proxy
