/*
 * Decides whether a request may be sent again. One that was never wholly sent always may; one that
 * was wholly sent may only when its method, the request line up to the first space, exactly
 * matches a fixed idempotent list.
 */
#include "proxy/rules/Resend.h"

#include <array>

namespace pellix::proxy {

std::string_view RequestMethod(std::string_view requestLine) {
  const std::size_t space = requestLine.find(' ');
  return space == std::string_view::npos ? std::string_view() : requestLine.substr(0, space);
}

bool IsIdempotentMethod(std::string_view method) {
  constexpr std::array<std::string_view, 5> kIdempotent = {"GET", "HEAD", "OPTIONS", "PUT",
                                                           "DELETE"};
  for (std::string_view idempotent : kIdempotent) {
    if (method == idempotent) return true;
  }
  return false;
}

bool MayResend(const EndedExchange& ended) {
  // With wholeRequestOut set, "POST /x HTTP/1.1" gives false and "GET /x HTTP/1.1" gives true. A
  // line without a space yields an empty method, which matches nothing, so the result is false.
  return !ended.wholeRequestOut || IsIdempotentMethod(RequestMethod(ended.requestLine));
}

}  // namespace pellix::proxy
