#include "proxy/routes/RequestRules.h"

#include "proxy/rules/HopByHop.h"

namespace pellix::proxy {

Rewrite RewriteRequest(std::string_view request, const RewriteContext& context) {
  // One reading of the head for the check and the route.
  const RequestHead head = ReadRequestHead(request);
  const CredentialVerdict verdict = JudgeCredential(head, *context.route, context.idPassDigest);
  if (!verdict.authorized) return context.route->ShowRefusal(head, verdict, context);
  Rewrite rewrite = context.route->CreateRequest(head, *verdict.authorized, context);
  if (rewrite.ForwardOk()) SerializeUpstream(rewrite, false);
  return rewrite;
}

}  // namespace pellix::proxy
