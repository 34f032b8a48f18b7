#include "proxy/RequestRules.h"

namespace pellix::proxy {

Rewrite RewriteRequest(std::string_view request, const RewriteContext& context) {
  return context.route->CreateRequest(request, context);
}

}  // namespace pellix::proxy
