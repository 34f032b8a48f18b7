// The legacy route: a status update, rewritten for the 1.1 endpoints, its
// reply relayed as it comes.

#include <string>

#include "common/AsciiText.h"
#include "proxy/Credential.h"
#include "proxy/HeaderLines.h"
#include "proxy/Route.h"
#include "proxy/UpstreamHeader.h"

namespace pellix::proxy {

namespace {

// The first non-empty line met while exactly one empty line has been counted.
std::string ChooseBody(const std::vector<std::string>& lines) {
  int emptyLines = 0;
  for (const std::string& line : lines) {
    if (line.empty()) {
      if (++emptyLines == 2) break;
    } else if (emptyLines == 1) {
      return line;
    }
  }
  return {};
}

std::string LegacyRequestLine(const ApiOrigin& api, bool xml) {
  return "POST " + api.Text() +
         (xml ? "/1/statuses/update.xml HTTP/1.1" : "/1/statuses/update.json HTTP/1.1");
}

class Legacy final : public Route {
 public:
  std::string_view Name() const override { return "legacy"; }
  RequestShape Shape() const override { return RequestShape::StatusUpdate; }
  LineRole RoleOf(std::string_view line, bool /*first*/) const override {
    return StatusUpdateLineRole(line);
  }
  Rewrite CreateRequest(std::string_view request, const RewriteContext& context) const override;
  ReplyMode ProcessHeader(const Rewrite& /*request*/) const override { return ReplyMode::Relay; }
  FinalReply Finalize(const Rewrite& /*request*/, std::string_view /*wholeReply*/) const override {
    return {};
  }
  std::string Describe(const Rewrite& request) const override {
    return std::string(Name()) + (request.xml ? ", .xml form" : ", .json form");
  }
};

Rewrite Legacy::CreateRequest(std::string_view request, const RewriteContext& context) const {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  std::string text(request.substr(SkipLeadingEmptyLines(request)));
  const RequestParts parts = SplitRequest(text);
  // A body that is not a form, framed by Content-Length, goes on as its bytes.
  const std::optional<std::string_view> contentType = HeaderValue(parts.head, "Content-Type");
  const std::optional<std::string_view> contentLength = HeaderValue(parts.head, "Content-Length");
  const bool rawBody = parts.headerEnded && contentType && !IsFormMediaType(*contentType) &&
                       contentLength && IsDigits(*contentLength);
  const std::string rawBytes(rawBody ? parts.body : std::string_view{});

  // A body framed by Content-Length need not end in a line break; give it one
  // so the line split keeps it.
  if (parts.headerEnded && !parts.body.empty() && !text.ends_with(kCrLf)) text += kCrLf;
  // The request's lines, rewritten in place through the header block's blank line.
  std::vector<std::string> lines = SplitRequestLines(text);
  out.RequestBody = rawBody ? rawBytes : ChooseBody(lines);

  CredentialCheck check(context.idPassDigest);
  bool requestLineSeen = false;
  std::size_t rewritten = 0;  // lines of the header block, its blank line included
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ++rewritten;
    std::string& line = lines[i];
    const bool blank = line.empty();
    switch (StatusUpdateLineRole(line)) {
      case LineRole::RequestLine: {
        const bool xml = line.find(".json") == std::string::npos;
        if (!requestLineSeen) out.xml = xml;
        requestLineSeen = true;
        line = LegacyRequestLine(api, xml);
        break;
      }
      case LineRole::Host:
        line = HostLine(api);
        break;
      case LineRole::Authorization:
        check.Judge(i, line);
        break;
      case LineRole::Other:
        break;
    }
    if (blank) break;
  }
  check.Finish();
  out.replies = check.replies();
  if (out.replies.empty() && !requestLineSeen) out.replies.push_back(LocalReply::MethodNotAllowed);
  out.outcome = out.replies.empty() ? RewriteOutcome::Forward : RewriteOutcome::Answer;

  // The client's Basic credential never goes on: refused lines, and accepted
  // ones of a request that stays here, become empty text.
  for (std::size_t i : check.refused()) lines[i].clear();
  if (out.ForwardOk()) {
    const std::string url = EndpointUrl(api.Text(), out.xml);
    lines[check.accepted().front()] =
        context.sign(RequestToSign{"POST", url, "", rawBody ? "" : out.RequestBody});
    // One Authorization field only (RFC 9110 section 5.3): drop the others.
    for (std::size_t k = check.accepted().size() - 1; k > 0; --k) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(check.accepted()[k]));
      --rewritten;
    }
  } else {
    for (std::size_t i : check.accepted()) lines[i].clear();
  }
  out.shownLines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(rewritten));
  if (!out.ForwardOk()) return out;

  for (const std::string& line : lines) {
    out.upstream.push_back(line + "\r\n");
    if (line.empty()) break;
  }
  if (rawBody) {
    if (!rawBytes.empty()) out.upstream.push_back(rawBytes);
  } else {
    out.upstream.push_back(out.RequestBody + "\r\n");
    out.upstream.emplace_back("\r\n");
  }
  return out;
}

}  // namespace

const Route& LegacyRoute() {
  static const Legacy route;
  return route;
}

}  // namespace pellix::proxy
