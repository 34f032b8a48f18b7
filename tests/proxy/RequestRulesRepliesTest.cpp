// The local replies, byte for byte, and the framing a client relies on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using Texts = std::vector<std::string>;

// The six pieces of every local reply body; only the error text varies. The fixed pieces add up to
// 123 bytes, so an error of n bytes gives a body of 123 + n. For example, "Password Error Local"
// has 20 bytes, giving the Content-Length 143 of WrongCredential.
Texts Body(const std::string& error) {
  return {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n",
      "<hash>\r\n",
      "  <request>/1/statuses/update.xml</request>\r\n",
      "  <error>" + error + "</error>\r\n",
      "</hash>\r\n",
      "\r\n",
  };
}

// head is taken by value, so the caller's list is left as it was and the returned copy holds
// head's pieces followed by body's.
Texts Join(Texts head, const Texts& body) {
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

// reply is the reply asked for. texts is the exact list of pieces expected in order, so how the
// bytes are split into pieces is checked too, not just the bytes.
struct ReplyCase {
  const char* name;
  LocalReply reply;
  Texts texts;
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, TextsByteForByte) {
  EXPECT_EQ(LocalReplyTexts(GetParam().reply), GetParam().texts);
}

// The Content-Length a client reads counts exactly the bytes after the blank line.
TEST_P(ReplyTest, ContentLengthFramesTheBody) {
  // The pieces are joined so that framing is checked on the bytes a client reads, whatever the
  // split.
  std::string whole;
  for (const std::string& text : LocalReplyTexts(GetParam().reply)) whole += text;
  // The first "\r\n\r\n" ends the head; the body starts four bytes after its position.
  const std::size_t blank = whole.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // Keeping the two bytes after blank leaves the last header's own "\r\n" in head. That lets the
  // search below find the end of a Content-Length value, even when that header is last.
  const std::string head = whole.substr(0, blank + 2);
  // The key starts with a line break, so it matches only at the start of a header line and never
  // inside the status line.
  const std::string key = "\r\nContent-Length: ";
  const std::size_t at = head.find(key);
  ASSERT_NE(at, std::string::npos);
  // Searching again from one past the first match finds any second Content-Length header.
  EXPECT_EQ(head.find(key, at + 1), std::string::npos) << "one Content-Length only";
  const std::size_t value = at + key.size();
  // The digits run up to the "\r\n" that closes that header line. std::stoul throws if they do not
  // start with a number, and the test then fails.
  const std::size_t count = std::stoul(head.substr(value, head.find("\r\n", value) - value));
  // The body length is the whole size less the head and the four-byte blank line. For
  // MissingCredential this is 153.
  EXPECT_EQ(count, whole.size() - (blank + 4));
}

// Only the two 401 replies carry WWW-Authenticate. The two 405 replies differ only in their Allow
// lists. MediaUnsupported shares BadRequest's status line and differs only by its longer error, 48
// bytes, giving 171. MaybeApplied shares BadGateway's status and gets 245 from its long error.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReplyTest,
    ::testing::Values(
        ReplyCase{"MissingCredential", LocalReply::MissingCredential,
                  Join({"HTTP/1.1 401 Unauthorized\r\n", "Status: 401 Unauthorized\r\n",
                        "Connection: close\r\n", "Content-Length: 153\r\n",
                        "WWW-Authenticate: Basic realm=\"OAuth Pellix\"\r\n", "\r\n"},
                       Body("No Basic Auth infomation Local"))},
        ReplyCase{"WrongCredential", LocalReply::WrongCredential,
                  Join({"HTTP/1.1 401 Unauthorized\r\n", "Status: 401 Unauthorized\r\n",
                        "Connection: close\r\n", "Content-Length: 143\r\n",
                        "WWW-Authenticate: Basic realm=\"OAuth Pellix\"\r\n", "\r\n"},
                       Body("Password Error Local"))},
        ReplyCase{"ConnectionError", LocalReply::ConnectionError,
                  Join({"HTTP/1.1 501 Connection Error\r\n", "Status: 501 Connection Error\r\n",
                        "Connection: close\r\n", "Content-Length: 145\r\n", "\r\n"},
                       Body("Connection Error Local"))},
        ReplyCase{
            "MethodNotAllowed", LocalReply::MethodNotAllowed,
            Join({"HTTP/1.1 405 Method Not Allowed\r\n", "Status: 405 Method Not Allowed\r\n",
                  "Connection: close\r\n", "Content-Length: 147\r\n", "Allow: POST\r\n", "\r\n"},
                 Body("Method Not Allowed Local"))},
        ReplyCase{"LengthRequired", LocalReply::LengthRequired,
                  Join({"HTTP/1.1 411 Length Required\r\n", "Status: 411 Length Required\r\n",
                        "Connection: close\r\n", "Content-Length: 144\r\n", "\r\n"},
                       Body("Length Required Local"))},
        ReplyCase{"TooLarge", LocalReply::TooLarge,
                  Join({"HTTP/1.1 413 Request Entity Too Large\r\n",
                        "Status: 413 Request Entity Too Large\r\n", "Connection: close\r\n",
                        "Content-Length: 146\r\n", "\r\n"},
                       Body("Request Too Large Local"))},
        ReplyCase{"BadRequest", LocalReply::BadRequest,
                  Join({"HTTP/1.1 400 Bad Request\r\n", "Status: 400 Bad Request\r\n",
                        "Connection: close\r\n", "Content-Length: 140\r\n", "\r\n"},
                       Body("Bad Request Local"))},
        ReplyCase{"MediaUnsupported", LocalReply::MediaUnsupported,
                  Join({"HTTP/1.1 400 Bad Request\r\n", "Status: 400 Bad Request\r\n",
                        "Connection: close\r\n", "Content-Length: 171\r\n", "\r\n"},
                       Body("Bad Request Local: media upload is not supported"))},
        ReplyCase{"UnknownMethod", LocalReply::UnknownMethod,
                  Join({"HTTP/1.1 405 Method Not Allowed\r\n", "Status: 405 Method Not Allowed\r\n",
                        "Connection: close\r\n", "Content-Length: 147\r\n",
                        "Allow: GET, HEAD, POST, PUT, PATCH, DELETE\r\n", "\r\n"},
                       Body("Method Not Allowed Local"))},
        ReplyCase{"RequestTimeout", LocalReply::RequestTimeout,
                  Join({"HTTP/1.1 408 Request Timeout\r\n", "Status: 408 Request Timeout\r\n",
                        "Connection: close\r\n", "Content-Length: 144\r\n", "\r\n"},
                       Body("Request Timeout Local"))},
        ReplyCase{"BadGateway", LocalReply::BadGateway,
                  Join({"HTTP/1.1 502 Bad Gateway\r\n", "Status: 502 Bad Gateway\r\n",
                        "Connection: close\r\n", "Content-Length: 140\r\n", "\r\n"},
                       Body("Bad Gateway Local"))},
        ReplyCase{"GatewayTimeout", LocalReply::GatewayTimeout,
                  Join({"HTTP/1.1 504 Gateway Timeout\r\n", "Status: 504 Gateway Timeout\r\n",
                        "Connection: close\r\n", "Content-Length: 144\r\n", "\r\n"},
                       Body("Gateway Timeout Local"))},
        ReplyCase{"MaybeApplied", LocalReply::MaybeApplied,
                  Join({"HTTP/1.1 502 Bad Gateway\r\n", "Status: 502 Bad Gateway\r\n",
                        "Connection: close\r\n", "Content-Length: 245\r\n", "\r\n"},
                       Body("Bad Gateway Local: the API server ended the connection after taking "
                            "the request, so the post may or may not have been made"))}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
