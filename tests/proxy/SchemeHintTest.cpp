// What a failed exchange says of an API_URL whose scheme the server does not
// speak: the bytes and errors that name the fix, and those that must not.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/rules/SchemeHint.h"

namespace pellix::proxy {
namespace {

using namespace std::string_view_literals;

// Each case gives HttpsHint the first bytes of the reply, whether the connection closed before any
// byte came, and the port. The bytes decide alone: an alert record hints even on port 80, but one
// byte, another record type or a wrong second byte does not. The port counts only for a silent
// close, where only 443 hints, and any byte before the close cancels the hint.
TEST(HttpsHintTest, NamesHttpsForATlsRecordOrASilentHttpsPort) {
  const std::string useHttps = "; the server may speak TLS: use https:// in API_URL";
  struct Case {
    const char* name;
    std::string_view replyStart;
    bool closedWithoutReply;
    std::uint16_t port;
    bool hint;
  };
  const Case cases[] = {
      {"alert record", "\x15\x03"sv, false, 8443, true},
      {"handshake record", "\x16\x03"sv, false, 8443, true},
      {"alert record on port 80", "\x15\x03"sv, false, 80, true},
      {"HTTP reply", "HT", false, 8443, false},
      {"other record type", "\x17\x03"sv, false, 8443, false},
      {"alert byte without a TLS version", "\x15\x01"sv, false, 8443, false},
      {"one byte", "\x15"sv, false, 8443, false},
      {"silent close on 443", "", true, 443, true},
      {"silent close on another port", "", true, 8080, false},
      {"bytes then close on 443", "HT", true, 443, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpsHint(c.replyStart, c.closedWithoutReply, c.port), c.hint ? useHttps : "");
  }
}

TEST(HttpHintTest, NamesHttpWhenTheServerSentNoTlsRecord) {
  EXPECT_EQ(HttpHint("error:0A00010B:SSL routines::wrong version number"),
            "; the server may speak plain HTTP: use http:// in API_URL");
  EXPECT_EQ(HttpHint("The host name did not match any of the valid hosts for this certificate"),
            "");
  EXPECT_EQ(HttpHint("Connection refused"), "");
}

}  // namespace
}  // namespace pellix::proxy
