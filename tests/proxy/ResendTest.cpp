// Which requests on a kept-alive connection that ended may go once more.

#include <gtest/gtest.h>

#include "proxy/rules/Resend.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

struct ResendCase {
  const char* name;
  const char* requestLine;
  bool wholeRequestOut;
  bool resend;
};

class ResendTest : public testing::TestWithParam<ResendCase> {};

TEST_P(ResendTest, OnlyWhatCannotHaveBeenAppliedOrIsIdempotent) {
  const ResendCase& c = GetParam();
  EXPECT_EQ(MayResend({c.requestLine, c.wholeRequestOut}), c.resend);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ResendTest,
    testing::Values(
        // The server never had the whole request.
        ResendCase{"PostNotWhollyOut", "POST /1/statuses/update.xml HTTP/1.1\r\n", false, true},
        ResendCase{"PostOut", "POST /1/statuses/update.xml HTTP/1.1\r\n", true, false},
        ResendCase{"PatchOut", "PATCH /2/lists/1 HTTP/1.1\r\n", true, false},
        ResendCase{"GetOut", "GET /2/users/me HTTP/1.1\r\n", true, true},
        ResendCase{"HeadOut", "HEAD / HTTP/1.1\r\n", true, true},
        ResendCase{"OptionsOut", "OPTIONS * HTTP/1.1\r\n", true, true},
        ResendCase{"PutOut", "PUT /x HTTP/1.1\r\n", true, true},
        ResendCase{"DeleteOut", "DELETE /2/tweets/1 HTTP/1.1\r\n", true, true},
        // Methods are case-sensitive (RFC 9110 section 9.1): "get" is not GET.
        ResendCase{"LowerCaseGetOut", "get /2/users/me HTTP/1.1\r\n", true, false},
        ResendCase{"GetPrefixOut", "GETX / HTTP/1.1\r\n", true, false},
        ResendCase{"NoMethodOut", "GET", true, false}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
