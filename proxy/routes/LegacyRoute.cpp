// The legacy route: a status update, rewritten for the 1.1 endpoints, its
// reply relayed as it comes.

#include <string>

#include "common/AsciiText.h"
#include "proxy/rules/Credential.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/HopByHop.h"
#include "proxy/rules/Route.h"
#include "proxy/rules/UpstreamHeader.h"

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
  // The call that names the account the keys are for.
  std::string_view CheckPath() const override { return "/1.1/account/verify_credentials.json"; }
  RequestShape Shape() const override { return RequestShape::StatusUpdate; }
  LineRole RoleOf(std::string_view line, bool /*first*/) const override {
    return StatusUpdateLineRole(line);
  }
  Rewrite CreateRequest(const RequestHead& head, const Authorized& authorized,
                        const RewriteContext& context) const override;
  Rewrite ShowRefusal(const RequestHead& head, const CredentialVerdict& verdict,
                      const RewriteContext& context) const override;
  ReplyMode ProcessHeader(const Rewrite& /*request*/) const override { return ReplyMode::Relay; }
  FinalReply Finalize(const Rewrite& /*request*/, std::string_view /*wholeReply*/) const override {
    return {};
  }
  std::string Describe(const Rewrite& request) const override {
    return std::string(Name()) + (request.xml ? ", .xml form" : ", .json form");
  }
};

// The request's lines with the request and Host lines rewritten in place
// through the header block's blank line, and what the body is.
struct LegacyLines {
  std::vector<std::string> lines;
  std::size_t rewritten = 0;  // lines of the header block, its blank line included
  bool requestLineSeen = false;
  bool xml = true;
  bool rawBody = false;  // a body that is not a form, framed by Content-Length: sent as its bytes
  std::string RequestBody;
};

// The status update's own line rules read the whole text, the body's lines
// too (ChooseBody); the head gives the fields that frame the body.
LegacyLines RewriteLines(const RequestHead& head, const ApiOrigin& api) {
  LegacyLines out;
  const std::string_view request = head.request;
  std::string text(request.substr(SkipLeadingEmptyLines(request)));
  const std::optional<std::string_view> contentType = head.Value("Content-Type");
  const std::optional<std::string_view> contentLength = head.Value("Content-Length");
  out.rawBody = head.headerEnded && contentType && !IsFormMediaType(*contentType) &&
                contentLength && IsDigits(*contentLength);
  const std::string rawBytes(out.rawBody ? head.body : std::string_view{});

  // A body framed by Content-Length need not end in a line break; give it one
  // so the line split keeps it.
  if (head.headerEnded && !head.body.empty() && !text.ends_with(kCrLf)) text += kCrLf;
  out.lines = SplitRequestLines(text);
  out.RequestBody = out.rawBody ? rawBytes : ChooseBody(out.lines);
  for (std::string& line : out.lines) {
    ++out.rewritten;
    const bool blank = line.empty();
    switch (StatusUpdateLineRole(line)) {
      case LineRole::RequestLine: {
        const bool xml = line.find(".json") == std::string::npos;
        if (!out.requestLineSeen) out.xml = xml;
        out.requestLineSeen = true;
        line = LegacyRequestLine(api, xml);
        break;
      }
      case LineRole::Host:
        line = HostLine(api);
        break;
      default:
        break;
    }
    if (blank) break;
  }
  return out;
}

Rewrite Legacy::ShowRefusal(const RequestHead& head, const CredentialVerdict& verdict,
                            const RewriteContext& context) const {
  LegacyLines rewritten = RewriteLines(head, *context.api);
  Rewrite out;
  out.replies = verdict.replies;
  out.outcome = RewriteOutcome::Answer;
  out.xml = rewritten.xml;
  out.RequestBody = std::move(rewritten.RequestBody);
  // The client's Basic credential never shows: every judged line becomes empty text.
  for (std::size_t i : verdict.credentialLines) rewritten.lines[i].clear();
  out.shownLines.assign(rewritten.lines.begin(),
                        rewritten.lines.begin() + static_cast<std::ptrdiff_t>(rewritten.rewritten));
  return out;
}

Rewrite Legacy::CreateRequest(const RequestHead& head, const Authorized& authorized,
                              const RewriteContext& context) const {
  const ApiOrigin& api = *context.api;
  LegacyLines rewritten = RewriteLines(head, api);
  std::vector<std::string>& lines = rewritten.lines;
  Rewrite out;
  out.xml = rewritten.xml;
  out.RequestBody = std::move(rewritten.RequestBody);
  if (!rewritten.requestLineSeen) out.replies.push_back(LocalReply::MethodNotAllowed);
  out.outcome = out.replies.empty() ? RewriteOutcome::Forward : RewriteOutcome::Answer;

  const std::vector<std::size_t>& accepted = authorized.lines();
  if (!out.ForwardOk()) {
    // The client's Basic credential never shows.
    for (std::size_t i : accepted) lines[i].clear();
    out.shownLines.assign(lines.begin(),
                          lines.begin() + static_cast<std::ptrdiff_t>(rewritten.rewritten));
    return out;
  }
  const std::string url = EndpointUrl(api.Text(), out.xml);
  lines[accepted.front()] =
      context.sign(RequestToSign{"POST", url, "", rewritten.rawBody ? "" : out.RequestBody});
  // One Authorization field only (RFC 9110 section 5.3), and no field that
  // never goes upstream: dropped, from the last so the indexes stay right.
  std::vector<bool> drop(rewritten.rewritten, false);
  for (std::size_t k = 1; k < accepted.size(); ++k) drop[accepted[k]] = true;
  for (std::size_t i = 0; i < rewritten.rewritten; ++i) {
    if (StatusUpdateLineRole(lines[i]) != LineRole::Other) continue;
    const std::optional<Field> field = SplitField(lines[i]);
    if (!field || !IsDroppedRequestField(field->name)) continue;
    drop[i] = true;
    if (HoldsUnderscore(field->name)) out.droppedFieldNames.emplace_back(field->name);
  }
  for (std::size_t i = rewritten.rewritten; i-- > 0;) {
    if (!drop[i]) continue;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    --rewritten.rewritten;
  }
  out.shownLines.assign(lines.begin(),
                        lines.begin() + static_cast<std::ptrdiff_t>(rewritten.rewritten));

  UpstreamRequest& upstream = out.request;
  upstream.blankLine = false;
  for (const std::string& line : lines) {
    if (line.empty()) {
      upstream.blankLine = true;
      break;
    }
    upstream.headerLines.push_back(line);
  }
  if (rewritten.rawBody) {
    if (!out.RequestBody.empty()) upstream.bodyTexts.push_back(out.RequestBody);
  } else {
    upstream.bodyTexts.push_back(out.RequestBody + "\r\n");
    upstream.bodyTexts.emplace_back("\r\n");
  }
  return out;
}

}  // namespace

const Route& LegacyRoute() {
  static const Legacy route;
  return route;
}

}  // namespace pellix::proxy
