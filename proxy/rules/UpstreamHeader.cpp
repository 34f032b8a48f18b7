/*
 * Builds the upstream header block in one pass over the client's lines, steered by the route's
 * line roles and the plan. The request line is replaced and put first, Host and Authorization
 * shrink to one each, route-owned fields keep only their first occurrence, and dropped names are
 * recorded. authorizationAt marks an empty slot that the signer fills later, so every insert
 * before it must shift it.
 */
#include "proxy/rules/UpstreamHeader.h"

#include "common/AsciiText.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/HopByHop.h"
#include "proxy/rules/Route.h"

namespace pellix::proxy {

UpstreamHeader BuildUpstreamHeader(const std::vector<std::string>& lines, const Route& route,
                                   const ApiOrigin& api, const HeaderPlan& plan) {
  UpstreamHeader out;
  std::vector<std::string>& sent = out.lines;
  std::optional<std::size_t>& authorizationAt = out.authorizationAt;
  bool hostSent = false;
  std::vector<bool> ownSent(plan.ownFields.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == plan.requestLine) {
      // Inserting at the front pushes an Authorization slot already placed down by one, e.g. index
      // 2 becomes 3.
      sent.insert(sent.begin(), plan.newRequestLine);
      if (authorizationAt) ++*authorizationAt;
      continue;
    }
    const LineRole role = route.RoleOf(line, i == 0);
    if (role == LineRole::Authorization) {
      // One Authorization field, the signed one, where the first stood.
      if (!authorizationAt) {
        authorizationAt = sent.size();
        sent.emplace_back();
      }
      continue;
    }
    if (role == LineRole::Host) {
      if (!hostSent) sent.push_back(HostLine(api));
      hostSent = true;
      continue;
    }
    const std::optional<Field> field = SplitField(line);
    if (field && IsDroppedRequestField(field->name)) {
      if (HoldsUnderscore(field->name)) out.droppedFieldNames.emplace_back(field->name);
      continue;
    }
    bool own = false;
    // Owned names are compared case-insensitively in plan order, stopping at the first match; a
    // line SplitField cannot split is never owned.
    for (std::size_t k = 0; field && k < plan.ownFields.size() && !own; ++k) {
      if (!EqualsIgnoringAsciiCase(field->name, plan.ownFields[k].first)) continue;
      own = true;
      if (!ownSent[k]) sent.push_back(plan.ownFields[k].second);
      ownSent[k] = true;
    }
    if (!own) sent.push_back(line);
  }
  // With no client Host line, the API's goes at index 1, right after the request line, which also
  // pushes the Authorization slot down one.
  if (!hostSent) sent.insert(sent.begin() + 1, HostLine(api));
  if (!hostSent && authorizationAt) ++*authorizationAt;
  for (std::size_t k = 0; k < plan.ownFields.size(); ++k) {
    if (!ownSent[k]) sent.push_back(plan.ownFields[k].second);
  }
  return out;
}

std::string HostLine(const ApiOrigin& api) {
  return "Host: " + api.Authority();
}

}  // namespace pellix::proxy
