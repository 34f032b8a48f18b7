/*
 * Builds the complete HTTP/1.1 bytes of a request the proxy sends on its own behalf. It first
 * picks the signing credentials: the settings' own, or the call's consumer and token where the
 * call asks for them. It then signs the request with the shared signer and writes the headers and
 * body. The signer is passed by reference and may change with each call.
 */
#include "proxy/rules/ApiCall.h"

namespace pellix::proxy {

BuiltCall BuildApiCall(const ApiCall& call, const Credentials& credentials, SigningState& signer,
                       const SigningOptions& options) {
  Credentials signing = credentials;
  if (call.ownConsumer) {
    signing.ConsumerKey = call.consumerKey;
    signing.ConsumerSecret = call.consumerSecret;
  }
  // With withoutToken, the call's token fields also replace the settings' access token, so the
  // settings' access token never signs a token-flow step.
  if (call.ownToken || call.withoutToken) {
    signing.AccessToken = call.token;
    signing.AccessTokenSecret = call.tokenSecret;
  }
  SigningOptions withFlow = options;
  withFlow.flow = TokenFlow{call.withoutToken, call.callback, call.verifier};
  const bool post = call.method == "POST";
  // An empty contentType marks a form body. In that case formBody is sent and body is ignored.
  const bool form = call.contentType.empty();
  const std::string_view body = form ? std::string_view(call.formBody) : call.body;
  const std::string baseUri = call.url.BaseUri();
  // Only a POST's form body enters the signature. JSON or multipart bodies are passed as "", so
  // just the oauth_* parameters and the query are signed.
  SignedRequest signedRequest = signer.Sign(
      signing, RequestToSign{call.method, baseUri, call.url.query, post && form ? body : ""},
      withFlow);

  BuiltCall built;
  built.baseString = std::move(signedRequest.baseString);
  std::string& bytes = built.bytes;
  bytes.append(call.method).append(" ").append(call.url.Target()).append(" HTTP/1.1\r\n");
  bytes.append("Host: ").append(call.url.origin.Authority()).append("\r\n");
  bytes.append(signedRequest.authorizationLine).append("\r\n");
  bytes.append("Accept: */*\r\n");
  if (post) {
    // A POST without a body still says so (RFC 9110 section 8.6).
    bytes.append("Content-Type: ")
        .append(form ? std::string_view("application/x-www-form-urlencoded") : call.contentType)
        .append("\r\n");
    // An empty POST still gets "Content-Length: 0".
    bytes.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  bytes.append("Connection: close\r\n\r\n");
  if (post) bytes.append(body);
  return built;
}

}  // namespace pellix::proxy
