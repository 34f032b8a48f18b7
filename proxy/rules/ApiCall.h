#pragma once
// The requests the proxy makes of its own accord (the --authorize and --check
// commands, and x-v2's media uploads), as bytes: signed with the proxy's
// signer, like every forward.

#include <string>

#include "common/SystemSettings.h"
#include "oauth/Signing.h"

namespace pellix::proxy {

struct ApiCall {
  std::string method = "GET";  // "GET" or "POST"
  AbsoluteUrl url;
  // POST: an application/x-www-form-urlencoded body (signed), may be empty.
  std::string formBody;
  // POST: a body of another type (JSON, multipart/form-data), sent in place
  // of formBody; only the oauth_* parameters and the query are signed
  // (RFC 5849 section 3.4.1.3.1).
  std::string contentType;
  std::string body;
  // The consumer key and secret; by default the settings' own.
  bool ownConsumer = false;
  std::string consumerKey;
  std::string consumerSecret;
  // The token and its secret; by default the settings' access token.
  bool ownToken = false;
  std::string token;
  std::string tokenSecret;
  // RFC 5849 section 2: no token, and the callback, or the verifier.
  bool withoutToken = false;
  std::string callback;
  std::string verifier;
};

struct BuiltCall {
  std::string bytes;       // the whole request, for the wire
  std::string baseString;  // for TRACE; empty with PLAINTEXT
};

// Request line, Host, Authorization, Accept, and for a POST its
// Content-Type and Content-Length, then Connection: close (one request per
// connection) and the body.
BuiltCall BuildApiCall(const ApiCall& call, const Credentials& credentials, SigningState& signer,
                       const SigningOptions& options);

}  // namespace pellix::proxy
