#pragma once
// What the route tables share: a signer that records what it was asked to sign,
// the rewrite context, and requests fed through the completion test first.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "tests/proxy/Gather.h"

namespace pellix::proxy {

// The routes as the registry holds them.
inline const Route* const kLegacyRoute = FindRoute("legacy");
inline const Route* const kXV2Route = FindRoute("x-v2");
inline const Route* const kPassthroughRoute = FindRoute("passthrough");

}  // namespace pellix::proxy

namespace pellix::proxy::testing {

// "user:pass" in Base64 and the MD5 of that Base64 text (md5sum).
inline constexpr std::string_view kToken = "dXNlcjpwYXNz";
inline constexpr std::string_view kDigest = "17307a2f1025429cbfedbf31d4cd1fc8";
inline const std::string kAuth = "Authorization: Basic " + std::string(kToken) + "\r\n";
// What the fake signer returns: the signed line.
inline const std::string kSigned = "Authorization: OAuth signed";

struct SignLog {
  int calls = 0;
  std::string method;
  std::string url;
  std::string query;
  std::string body;

  bool operator==(const SignLog&) const = default;
};

// Records each request to sign; answers kSigned, or what signedLine makes of it.
inline SignFunction Signer(SignLog& log,
                           std::string (*signedLine)(const RequestToSign&) = nullptr) {
  return [&log, signedLine](const RequestToSign& request) {
    ++log.calls;
    log.method = request.method;
    log.url = request.baseUrl;
    log.query = request.query;
    log.body = request.formBody;
    return signedLine ? signedLine(request) : kSigned;
  };
}

// What the line pass read, as the memo shows the header block it rewrote: a
// request line beginning "POST" (the status update's rule), and a credential
// line, shown signed or, in a request that stays here, emptied (an empty line
// before the block's closing blank one).
inline bool ShowsPostLine(const std::vector<std::string>& shown) {
  return std::any_of(shown.begin(), shown.end(),
                     [](const std::string& line) { return line.starts_with("POST"); });
}
inline bool ShowsCredentialLine(const std::vector<std::string>& shown) {
  return std::any_of(shown.begin(), shown.end() - (shown.empty() ? 0 : 1),
                     [](const std::string& line) {
                       return line.empty() || line.starts_with("Authorization: OAuth");
                     });
}

inline RewriteContext Context(SignLog& log, const Route* route, const ApiOrigin& api,
                              std::string_view digest = kDigest) {
  RewriteContext context;
  context.idPassDigest = digest;
  context.api = &api;
  context.route = route;
  context.sign = Signer(log);
  return context;
}

// The one request the completion test hands on, whole and cut at every offset.
inline std::string HandedOn(const std::string& text,
                            RequestShape shape = RequestShape::StatusUpdate) {
  const Gathered whole = Gather({text}, shape);
  EXPECT_FALSE(whole.handled.empty()) << "never completes";
  if (whole.handled.empty()) return {};
  const std::string request = whole.handled.front().request;
  EXPECT_EQ(whole.handled.front().state, Completion::Complete);
  for (std::size_t k = 0; k <= text.size(); ++k) {
    const Gathered split = Gather(SplitAt(text, k), shape);
    if (split.handled.empty()) {
      ADD_FAILURE() << "split at " << k << " never completes";
    } else {
      EXPECT_EQ(split.handled.front().request, request) << "split at " << k;
    }
  }
  return request;
}

// Requests of any method for the passthrough route, status updates otherwise.
inline std::string HandedOnFor(const std::string& text, const Route* route) {
  return HandedOn(text, route->Shape());
}

}  // namespace pellix::proxy::testing
