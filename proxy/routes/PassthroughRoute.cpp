// The passthrough route: any request the proxy signs, kept as sent, with the
// API's Host line and a signed Authorization line; its reply relayed as it comes.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/AsciiText.h"
#include "proxy/rules/Credential.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/Route.h"
#include "proxy/rules/UpstreamHeader.h"

namespace pellix::proxy {

namespace {

// Signs a request in any of six methods whose target names the API, keeping the client's lines but
// rebuilding the request line, Host and Authorization; the reply is relayed as it comes and
// nothing is added when it ends.
class Passthrough final : public Route {
 public:
  // Framed by Content-Length alone.
  RequestShape Shape() const override { return RequestShape::AnyRequest; }
  // The first line is always the request line; of the rest, Authorization lines are recognized
  // first, then a field named Host in any letter case, and everything else is Other.
  LineRole RoleOf(std::string_view line, bool first) const override {
    if (first) return LineRole::RequestLine;
    if (IsAuthorizationLine(line)) return LineRole::Authorization;
    const std::optional<Field> field = SplitField(line);
    if (field && EqualsIgnoringAsciiCase(field->name, "Host")) return LineRole::Host;
    return LineRole::Other;
  }
  Rewrite CreateRequest(const RequestHead& head, const Authorized& authorized,
                        const RewriteContext& context) const override;
  ReplyMode ProcessHeader(const Rewrite& /*request*/) const override { return ReplyMode::Relay; }
  FinalReply Finalize(const Rewrite& /*request*/, std::string_view /*wholeReply*/) const override {
    return {};
  }
  std::string Describe(const Rewrite& /*request*/) const override { return std::string(Name()); }
};

// A method outside this list is answered locally with UnknownMethod and never signed.
constexpr std::array<std::string_view, 6> kSignedMethods = {"GET", "HEAD",  "POST",
                                                            "PUT", "PATCH", "DELETE"};

struct Target {
  std::string path;
  std::string query;
};

// Origin form "/path?query", or absolute form naming the API (RFC 9112 section 3.2).
std::optional<Target> ReadTarget(std::string_view target, const ApiOrigin& api) {
  // The fragment is cut first, so "/a?b#c" gives path "/a" and query "b".
  target = target.substr(0, target.find('#'));
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, pathStart);
    const std::string_view schemeName = target.substr(0, scheme);
    if (!EqualsIgnoringAsciiCase(schemeName, "http") &&
        !EqualsIgnoringAsciiCase(schemeName, "https")) {
      return std::nullopt;
    }
    // Host and port must be the API's; a target without a port names the
    // scheme's default one (RFC 9110 section 4.2).
    const std::size_t bracket = authority.rfind(']');
    // The last colon separates a port only when it follows any closing bracket, so "[::1]" has no
    // port while "[::1]:8443" has port 8443.
    const std::size_t colon = authority.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view host = hasPort ? authority.substr(0, colon) : authority;
    if (!EqualsIgnoringAsciiCase(host, api.host)) return std::nullopt;
    // An explicit port must equal the API's port as decimal text, so ":0443" is refused; with no
    // port, the API must be on the scheme's default port.
    if (hasPort ? authority.substr(colon + 1) != std::to_string(api.port)
                : api.port != api.DefaultPort()) {
      return std::nullopt;
    }
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  Target out;
  out.path = path.empty() ? std::string("/") : std::string(path);
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  return out;
}

Rewrite Passthrough::CreateRequest(const RequestHead& head, const Authorized& authorized,
                                   const RewriteContext& context) const {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  const std::vector<std::string>& lines = head.lines;
  out.RequestBody = std::string(head.body);

  // Unlike the refusals below, which answer and keep the connection, a malformed request line is
  // answered and the connection closed.
  if (!head.requestLineOk) {
    out.replies.push_back(LocalReply::BadRequest);
    out.outcome = RewriteOutcome::AnswerAndClose;
    return out;
  }
  const std::string method(head.method);
  const std::string_view target = head.target;

  const std::optional<Target> where = ReadTarget(target, api);
  // The method check comes first, so an unknown method with a foreign target gets UnknownMethod
  // alone.
  if (std::find(kSignedMethods.begin(), kSignedMethods.end(), method) == kSignedMethods.end()) {
    out.replies.push_back(LocalReply::UnknownMethod);
  } else if (!where) {
    // The proxy signs for its API alone.
    out.replies.push_back(LocalReply::BadRequest);
  }
  out.outcome = out.replies.empty() ? RewriteOutcome::Forward : RewriteOutcome::Answer;
  if (!out.ForwardOk()) {
    // The refused request is shown with the accepted credential lines hidden.
    out.shownLines = ShownWithoutTokens(lines, authorized.lines());
    return out;
  }

  out.kind = method == "HEAD" ? RequestKind::Head : RequestKind::Ordinary;
  std::string requestTarget = where->path;
  if (!where->query.empty()) requestTarget += "?" + where->query;
  UpstreamHeader header =
      BuildUpstreamHeader(lines, *this, api, {0, method + " " + requestTarget + " HTTP/1.1", {}});
  std::vector<std::string> sent = std::move(header.lines);
  const std::optional<std::size_t> authorizationAt = header.authorizationAt;
  out.droppedFieldNames = std::move(header.droppedFieldNames);

  const std::optional<std::string_view> contentType = head.Value("Content-Type");
  const bool form = contentType && IsFormMediaType(*contentType);
  const std::string url = api.Text() + where->path;
  // Only a form body is given to the signer, so its parameters enter the signature; any other body
  // is signed as empty. The query goes apart from the URL, which holds origin and path alone.
  sent[*authorizationAt] =
      context.sign(RequestToSign{method, url, where->query, form ? head.body : ""});
  // This empty element is the header block's blank line: it is part of the shown lines, but
  // headerLines takes only the lines before it.
  sent.emplace_back();
  out.shownLines = sent;
  out.request.headerLines.assign(sent.begin(), sent.end() - 1);
  // The body goes upstream as its bytes, whatever its type.
  if (!head.body.empty()) out.request.bodyTexts.emplace_back(head.body);
  return out;
}

}  // namespace

// One stateless instance, built on first use and shared by every caller.
const Route& PassthroughRoute() {
  static const Passthrough route;
  return route;
}

}  // namespace pellix::proxy
