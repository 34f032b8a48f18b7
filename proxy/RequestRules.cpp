/*
 * Judges a request's credential first, then has the route either show the refusal or build the
 * request for the API server.
 */
#include "proxy/RequestRules.h"

namespace pellix::proxy {

Rewrite RewriteRequest(std::string_view request, const RewriteContext& context) {
  const CredentialVerdict verdict = JudgeCredential(request, *context.route, context.idPassDigest);
  if (!verdict.authorized) return context.route->ShowRefusal(request, verdict, context);
  return context.route->CreateRequest(request, *verdict.authorized, context);
}

}  // namespace pellix::proxy
