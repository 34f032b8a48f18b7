/*
 * Defines the x-v2 route, which turns a legacy client's request into a signed X API v2 request or
 * answers it locally. CreateRequest finds the request line, classifies the call with
 * ReadClientCall and builds the form from the body, then the query. It then either queues a local
 * reply or rewrites the head into POST /2/tweets with a JSON body, GET or DELETE /2/tweets/<id>,
 * or GET /2/users/me. The TweetRequest it builds rides in Rewrite.state, and Finalize reads it
 * back through TweetOf to translate the gathered reply. WantsAccountUser and ReadAccountUser let
 * the engine look the account up through /2/users/me so its names reach context.user.
 */
#include "proxy/routes/XV2Route.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/AsciiText.h"
#include "proxy/rules/Credential.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/JsonText.h"
#include "proxy/rules/Outcome.h"
#include "proxy/rules/Route.h"
#include "proxy/rules/UpstreamHeader.h"

namespace pellix::proxy {

namespace {

// Only the media type before any ';' is compared, trimmed and without regard to case, so
// "Multipart/Form-Data; boundary=x" counts.
bool IsMultipartForm(std::string_view contentType) {
  const std::string_view type = TrimControlsAndSpace(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringAsciiCase(type, "multipart/form-data");
}

// "METHOD SP target SP version": the method and the target; none for a line
// of another shape.
struct RequestLineParts {
  std::string_view method;
  std::string_view target;
};

// The method runs to the first space and the version starts after the last, with the trimmed
// target between them. A line with only one space, such as "GET /x", has first equal to last and
// is refused, as is a method with anything but A to Z.
std::optional<RequestLineParts> ReadRequestLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || first == last) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  return RequestLineParts{method, TrimControlsAndSpace(line.substr(first + 1, last - first - 1))};
}

// The client's call, and the line that names it.
struct CallOfLines {
  std::optional<std::size_t> requestLine;
  std::optional<RequestLineParts> requestParts;
  ClientCall call;
};

// The line StatusUpdateLineRole marks as the request line is preferred, else the first line. A
// marked line that does not parse still counts as a status update; with no marked line and an
// unreadable first line the call is WrongMethod.
CallOfLines ReadCallOfLines(const std::vector<std::string>& lines) {
  CallOfLines out;
  for (std::size_t i = 0; i < lines.size() && !out.requestLine; ++i) {
    if (StatusUpdateLineRole(lines[i]) == LineRole::RequestLine) out.requestLine = i;
  }
  // Without a POST line, the first line asks for another call.
  if (out.requestLine) {
    out.requestParts = ReadRequestLine(lines[*out.requestLine]);
  } else if (!lines.empty() && (out.requestParts = ReadRequestLine(lines.front()))) {
    out.requestLine = 0;
  }
  if (out.requestParts) {
    out.call = ReadClientCall(out.requestParts->method, out.requestParts->target);
  } else {
    out.call.kind = out.requestLine ? CallKind::StatusUpdate : CallKind::WrongMethod;
  }
  return out;
}

// The account id an X access token carries before its '-'.
std::string AccountOfToken(std::string_view signedLine) {
  // The id is what comes before the first '-' inside the oauth_token value:
  // oauth_token="12345-abc" gives "12345". A '-' only after the closing quote, or digits that
  // TweetIdNumber rejects, gives empty.
  constexpr std::string_view kToken = "oauth_token=\"";
  const std::size_t at = signedLine.find(kToken);
  if (at == std::string_view::npos) return {};
  const std::string_view token = signedLine.substr(at + kToken.size());
  const std::size_t dash = token.find('-');
  const std::size_t quote = token.find('"');
  if (dash == std::string_view::npos || dash > quote) return {};
  const std::string_view id = token.substr(0, dash);
  return TweetIdNumber(id) ? std::string(id) : std::string();
}

// The user-id of a Basic credential's line (RFC 7617 section 2): what comes
// before the first ':' of the decoded token. Empty when the token does not
// decode, or the name holds a control character.
std::string BasicUserId(std::string_view line) {
  // Decoding is strict, so any invalid base64 makes the result empty rather than half-decoded. A
  // decoded "name:secret" gives "name"; with no ':' left(0) keeps nothing.
  const std::optional<std::size_t> offset = BasicTokenOffset(line);
  if (!offset) return {};
  const std::string_view token = TrimAsciiWhitespace(line.substr(*offset));
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(QByteArray(token.data(), static_cast<qsizetype>(token.size())),
                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  const qsizetype colon = decoded.decoded.indexOf(':');
  const std::string userId = decoded.decoded.left(colon < 0 ? 0 : colon).toStdString();
  return HasAsciiControl(userId) ? std::string() : userId;
}

// The value of the first field of that name.
std::optional<std::string> FieldValue(const std::vector<FormField>& fields, std::string_view name) {
  // The first match wins, so CreateRequest can add query fields only under names the body has not
  // used.
  for (const FormField& field : fields) {
    if (field.name == name) return field.value;
  }
  return std::nullopt;
}

// Every method is const and the only member is the clock, so per-request data lives in the
// returned Rewrite and its XV2State.
class XV2 final : public Route {
 public:
  explicit XV2(std::function<std::int64_t()> epochSeconds)
      : epochSeconds_(std::move(epochSeconds)) {}

  // The call that names the account the keys are for.
  std::string_view CheckPath() const override { return "/2/users/me"; }
  bool PostsMedia() const override { return true; }
  bool WantsAccountUser(const RequestHead& head) const override;
  std::optional<AccountUser> ReadAccountUser(const ParsedReply& reply) const override;
  RequestShape Shape() const override { return RequestShape::StatusUpdate; }
  LineRole RoleOf(std::string_view line, bool /*first*/) const override {
    return StatusUpdateLineRole(line);
  }
  Rewrite CreateRequest(const RequestHead& head, const Authorized& authorized,
                        const RewriteContext& context) const override;
  // The reply is read whole and translated; the connection ends with it.
  ReplyMode ProcessHeader(const Rewrite& /*request*/) const override { return ReplyMode::Gather; }
  FinalReply Finalize(const Rewrite& request, std::string_view wholeReply) const override;
  std::string Describe(const Rewrite& /*request*/) const override { return std::string(Name()); }

 private:
  // The clock TranslateV2Reply uses to turn x-rate-limit-reset into Retry-After seconds.
  std::function<std::int64_t()> epochSeconds_;
};

Rewrite XV2::CreateRequest(const RequestHead& head, const Authorized& authorized,
                           const RewriteContext& context) const {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  const std::vector<std::string>& lines = head.lines;

  const CallOfLines read = ReadCallOfLines(lines);
  const std::optional<std::size_t> requestLine = read.requestLine;
  const std::optional<RequestLineParts> requestParts = read.requestParts;
  ClientCall call = read.call;
  // The JSON form only when the request line holds ".json"; with no request line, or any other
  // suffix, the client gets XML.
  out.xml = !requestLine || lines[*requestLine].find(".json") == std::string::npos;
  // A queued reply also skips the switch below, which runs only while replies is empty.
  if (call.kind == CallKind::WrongMethod) out.replies.push_back(LocalReply::MethodNotAllowed);

  // The form: the body's fields, then those of the query the body does not
  // name, as the legacy API read them.
  const std::optional<std::string_view> contentType = head.Value("Content-Type");
  FormFields form;
  if (contentType && IsMultipartForm(*contentType)) {
    form = ReadMultipartForm(*contentType, head.body);
  } else if (!contentType || IsFormMediaType(*contentType)) {
    // The body line, as the 1.1 endpoints took it.
    std::string text(head.body);
    // The CRLF is added so SplitRequestLines yields the line even when the body does not end in
    // one; only the first body line is read as the form.
    if (!text.ends_with(kCrLf)) text += kCrLf;
    std::vector<std::string> bodyLines = SplitRequestLines(text);
    form = ReadUrlEncodedForm(bodyLines.empty() ? std::string() : bodyLines.front());
  } else {
    form.problem = FormProblem::Malformed;  // not a form: no status update in it
  }
  // Query fields join only a form that parsed, and never over a body field of the same name: body
  // status=a with query status=b keeps a.
  if (form.problem == FormProblem::None) {
    for (FormField& field : ReadUrlEncodedForm(call.query).fields) {
      if (!FieldValue(form.fields, field.name)) form.fields.push_back(std::move(field));
    }
  }

  TweetRequest tweet;
  tweet.clientPath = call.path;
  std::string upstreamLine;
  std::string path;
  std::string query;
  if (out.replies.empty()) {
    switch (call.kind) {
      case CallKind::StatusUpdate:
        if (form.problem == FormProblem::FileUpload) {
          out.replies.push_back(LocalReply::MediaUnsupported);
        } else if (form.problem != FormProblem::None) {
          out.replies.push_back(LocalReply::BadRequest);
        } else {
          // MapStatusUpdate returns a fresh TweetRequest, so clientPath has to be set again after
          // it.
          tweet = MapStatusUpdate(form.fields);
          tweet.clientPath = call.path;
          if (tweet.problem != TweetProblem::None) out.replies.push_back(LocalReply::BadRequest);
        }
        // The path and method are set even when a refusal was queued; they are used only if the
        // outcome stays Forward.
        path = "/2/tweets";
        upstreamLine = "POST";
        break;
      case CallKind::Show:
      case CallKind::Destroy: {
        std::string id = call.id;
        // An id in the path wins; the form's "id" field is read only when the path gave none and
        // the form parsed.
        if (id.empty() && form.problem == FormProblem::None) {
          id = FieldValue(form.fields, "id").value_or("");
        }
        if (!TweetIdNumber(id)) {
          out.replies.push_back(LocalReply::BadRequest);
          break;
        }
        tweet.call = call.kind == CallKind::Show ? V2Call::Show : V2Call::Destroy;
        tweet.tweetId = id;
        path = "/2/tweets/" + id;
        upstreamLine = call.kind == CallKind::Show ? "GET" : "DELETE";
        if (call.kind == CallKind::Show) {
          // These fields give StatusOf the author id, the author's names in includes.users,
          // created_at and the replied_to reference.
          query = "expansions=author_id&tweet.fields=author_id,created_at,referenced_tweets";
        }
        break;
      }
      case CallKind::VerifyCredentials:
        tweet.call = V2Call::Me;
        path = "/2/users/me";
        upstreamLine = "GET";
        break;
      case CallKind::EmptyList:
        // EmptyList and NotBridged are answered in full here and never reach X.
        out.answer = EmptyListReply(call);
        out.answerNote = "x-v2: " + Printable(call.name) + " not bridged: empty list";
        break;
      case CallKind::NotBridged:
        out.answer = NotBridgedReply(call);
        out.answerNote = "x-v2: " + Printable(call.name) + " not bridged: answered 404";
        break;
      case CallKind::WrongMethod:
        break;
    }
    // The reply to a HEAD is the header block alone (RFC 9110 section 9.3.2).
    if (requestParts && requestParts->method == "HEAD" && !out.answer.empty()) {
      // The answer is cut just after the blank line ending its header block; its Content-Length
      // still names the body's size.
      out.answer.resize(out.answer.find("\r\n\r\n") + 4);
    }
    // A refused form or call ends the connection; a refused credential keeps it.
    out.outcome = out.replies.empty() && out.answer.empty() ? RewriteOutcome::Forward
                                                            : RewriteOutcome::AnswerAndClose;
  }
  // A local answer or refusal returns here, before any upstream header is built or signed.
  if (!out.ForwardOk()) {
    out.shownLines = ShownWithoutTokens(lines, authorized.lines());
    out.RequestBody = std::string(head.body);
    return out;
  }
  // With no path read from the client, TweetRequest's default path stands in for the reply.
  if (tweet.clientPath.empty()) tweet.clientPath = TweetRequest{}.clientPath;

  const bool post = tweet.call == V2Call::Post;
  const std::string& json = tweet.json;
  const std::string target = query.empty() ? path : path + "?" + query;
  std::vector<std::pair<std::string_view, std::string>> ownFields;
  // Only a post has a body, so only it hands BuildUpstreamHeader its own Content-Type and
  // Content-Length lines, sized to the JSON.
  if (post) {
    ownFields = {{"Content-Type", "Content-Type: application/json"},
                 {"Content-Length", "Content-Length: " + std::to_string(json.size())}};
  }
  UpstreamHeader header = BuildUpstreamHeader(
      lines, *this, api, {*requestLine, upstreamLine + " " + target + " HTTP/1.1", ownFields});
  out.droppedFieldNames = std::move(header.droppedFieldNames);
  std::vector<std::string> sent;
  std::optional<std::size_t> authorizationAt;
  // Dropping lines shifts positions, so the Authorization line's index is recomputed in sent; i >
  // 0 keeps the request line whatever it holds.
  for (std::size_t i = 0; i < header.lines.size(); ++i) {
    // A call without a body sends none of the client's body's fields.
    const std::optional<Field> field = SplitField(header.lines[i]);
    const bool bodyField = field && (EqualsIgnoringAsciiCase(field->name, "Content-Type") ||
                                     EqualsIgnoringAsciiCase(field->name, "Content-Length"));
    if (!post && i > 0 && bodyField) continue;
    if (i == header.authorizationAt) authorizationAt = sent.size();
    sent.push_back(std::move(header.lines[i]));
  }

  // A JSON body takes no part in the signature (RFC 5849 section 3.4.1.3.1);
  // the query does (section 3.4.1.3.1, first item).
  const std::string url = api.Text() + path;
  // The body argument is empty because a JSON body is not signed, while the query, such as Show's
  // expansions, is.
  sent[*authorizationAt] = context.sign(RequestToSign{upstreamLine, url, query, ""});
  // The token's id and the Basic credential's user name are first guesses for the account;
  // context.user overrides them below with what the API said.
  tweet.userId = AccountOfToken(sent[*authorizationAt]);
  tweet.screenName = BasicUserId(lines[authorized.lines().front()]);
  if (const AccountUser* user = context.user) {
    // What the API says of the account over what the token and the
    // credential suggest.
    if (!user->id.empty()) tweet.userId = user->id;
    if (!user->screenName.empty()) tweet.screenName = user->screenName;
    tweet.userName = user->name;
  }
  out.RequestBody = json;
  // The empty last line stands for the blank line ending the header block: shownLines keep it,
  // headerLines stop before it.
  sent.emplace_back();
  out.shownLines = sent;
  out.request.headerLines.assign(sent.begin(), sent.end() - 1);
  // Only a post carries JSON; show, delete and users/me go out with no body.
  if (!json.empty()) out.request.bodyTexts.push_back(json);
  out.droppedFormFields = tweet.droppedFields;
  // The TweetRequest travels with the Rewrite so Finalize can read it back through TweetOf.
  out.state = std::make_shared<const XV2State>(std::move(tweet));
  return out;
}

bool XV2::WantsAccountUser(const RequestHead& head) const {
  // A post's reply and a delete's are the account's status; X's reply to
  // either names no user. A show's post names its author itself.
  const CallKind kind = ReadCallOfLines(head.lines).call.kind;
  // The same line reading as CreateRequest, so both agree on which call this is.
  return kind == CallKind::StatusUpdate || kind == CallKind::Destroy;
}

std::optional<AccountUser> XV2::ReadAccountUser(const ParsedReply& reply) const {
  // {"data":{"id":"..","name":"..","username":".."}}
  if (reply.status != 200) return std::nullopt;
  // A missing data object or a non-string field reads as empty.
  const QJsonObject data = JsonObjectOf(reply.body).value(u"data").toObject();
  const auto text = [&data](QStringView key) {
    const QJsonValue value = data.value(key);
    return value.isString() ? Utf8Of(value.toString()) : std::string();
  };
  AccountUser user{text(u"id"), text(u"name"), text(u"username")};
  // A numeric id and a username are required; an empty display name is accepted.
  if (!TweetIdNumber(user.id) || user.screenName.empty()) return std::nullopt;
  return user;
}

FinalReply XV2::Finalize(const Rewrite& request, std::string_view wholeReply) const {
  const std::optional<ParsedReply> parsed = ParseReply(wholeReply, request.kind);
  const TweetRequest* tweet = TweetOf(request);
  std::optional<std::string> translated;
  // Without a parsed reply or this route's TweetRequest nothing is translated, and the empty reply
  // goes back with a note saying which of the two failed.
  if (parsed && tweet) translated = TranslateV2Reply(*parsed, request.xml, *tweet, epochSeconds_());
  if (!translated) {
    return {std::nullopt, parsed ? "v2 status " + std::to_string(parsed->status) +
                                       " without a post the client could read"
                                 : std::string("not an HTTP reply")};
  }
  // The log detail: the v2 status, the new id for a 201 or the problem type for a refusal, then
  // the translated status line and form, such as "v2 status 201, new id 5 -> 200 OK (.json form)".
  std::string detail = "v2 status " + std::to_string(parsed->status);
  const QJsonObject data = JsonObjectOf(parsed->body).value(u"data").toObject();
  if (parsed->status == 201) {
    detail += ", new id " + Printable(Utf8Of(data.value(u"id").toString()));
  } else if (parsed->status >= 400) {
    const std::string type = ProblemTypeOf(*parsed);
    if (!type.empty()) detail += ", problem " + type;
  }
  const std::string_view translatedText = *translated;
  detail += " -> " + Printable(translatedText.substr(0, translatedText.find("\r\n"))) + " (" +
            (request.xml ? ".xml" : ".json") + " form)";
  return {std::move(translated), detail};
}

}  // namespace

const TweetRequest* TweetOf(const Rewrite& rewrite) {
  // Null when the Rewrite carries no state, or state of any type other than XV2State.
  const auto* state = dynamic_cast<const XV2State*>(rewrite.state.get());
  return state != nullptr ? &state->tweet : nullptr;
}

std::unique_ptr<Route> MakeXV2Route(std::function<std::int64_t()> epochSeconds) {
  // Each call builds a new route with the given clock, whereas XV2Route below shares one instance.
  return std::make_unique<XV2>(std::move(epochSeconds));
}

const Route& XV2Route() {
  // A function-local static built once on first use, its clock reading the system time in whole
  // seconds since the epoch.
  static const XV2 route([] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  });
  return route;
}

}  // namespace pellix::proxy
