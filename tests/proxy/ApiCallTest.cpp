// The proxy's own requests: a body that is no form is sent as given and left
// out of the signature base string (RFC 5849 section 3.4.1.3.1).

#include <gtest/gtest.h>

#include <string>

#include "proxy/rules/ApiCall.h"

namespace pellix::proxy {
namespace {

TEST(ApiCallBodyTest, OnlyAFormBodyEntersTheBaseString) {
  SigningState signer([] { return ClockReading{1797456129000, 0}; });
  const Credentials credentials{"app", "ck", "cs", "tok", "ts"};
  ApiCall call;
  call.method = "POST";
  call.url = AbsoluteUrl{ApiOrigin{false, "127.0.0.1", 8080}, "/2/media/upload", "a=1"};
  call.formBody = "status=form";
  const BuiltCall form = BuildApiCall(call, credentials, signer, {});
  EXPECT_NE(form.baseString.find("status%3Dform"), std::string::npos) << form.baseString;

  call.contentType = "application/json";
  call.body = R"({"status":"json"})";
  const BuiltCall json = BuildApiCall(call, credentials, signer, {});
  EXPECT_EQ(json.baseString.find("status"), std::string::npos) << json.baseString;
  EXPECT_NE(json.baseString.find("a%3D1"), std::string::npos) << json.baseString;
  EXPECT_NE(json.bytes.find("Content-Type: application/json\r\nContent-Length: 17\r\n"),
            std::string::npos)
      << json.bytes;
  EXPECT_TRUE(json.bytes.ends_with("\r\n\r\n" + call.body)) << json.bytes;
}
}  // namespace
}  // namespace pellix::proxy
