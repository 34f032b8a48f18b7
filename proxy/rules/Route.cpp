/*
 * Holds the status-update line roles and the default refusal, which answers locally with the
 * verdict's replies and signs nothing.
 */
#include "proxy/rules/Route.h"

#include <string>

#include "proxy/rules/Credential.h"
#include "proxy/rules/HeaderLines.h"

namespace pellix::proxy {

LineRole StatusUpdateLineRole(std::string_view line) {
  if (line.starts_with("POST")) return LineRole::RequestLine;
  // The order matters: a line starting "POST" that also holds "host:" stays the request line; only
  // the "POST" test is case-sensitive.
  if (ContainsIgnoringCase(line, "host:")) return LineRole::Host;
  if (IsAuthorizationLine(line)) return LineRole::Authorization;
  return LineRole::Other;
}

Rewrite Route::ShowRefusal(const RequestHead& head, const CredentialVerdict& verdict,
                           const RewriteContext& /*context*/) const {
  Rewrite out;
  out.replies = verdict.replies;
  out.outcome = RewriteOutcome::Answer;
  out.shownLines = ShownWithoutTokens(head.lines, verdict.credentialLines);
  out.RequestBody = std::string(head.body);
  return out;
}

}  // namespace pellix::proxy
