#pragma once
// A route: what an accepted request becomes upstream, and what becomes of the
// API's reply. The engine calls a route through this interface alone, much as
// nginx calls an upstream module's create_request, process_header and
// finalize_request. Routes are plain functions over bytes; each lives in a
// file of its own and is listed once, with its name, in common/RouteList.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/SystemSettings.h"
#include "oauth/Signing.h"
#include "proxy/rules/Intake.h"
#include "proxy/rules/RequestHead.h"
#include "proxy/rules/ResponseFramer.h"

namespace pellix::proxy {

class Route;
class Authorized;
struct CredentialVerdict;

// Signs the request once its form is known; returns the OAuth Authorization line.
using SignFunction = std::function<std::string(const RequestToSign& request)>;

// Who an account is at the API, as the route's signed GET of CheckPath()
// names it.
struct AccountUser {
  std::string id;
  std::string name;        // the name shown
  std::string screenName;  // the handle
};

struct RewriteContext {
  std::string_view idPassDigest;
  const ApiOrigin* api = nullptr;
  const Route* route = nullptr;
  SignFunction sign;
  // The signing account's user, when the route wanted it and it is known.
  const AccountUser* user = nullptr;
};

// What becomes of a rewritten request.
enum class RewriteOutcome {
  Forward,         // upstream goes to the API server; no local reply
  Answer,          // the local replies go to the client, whose connection stays
  AnswerAndClose,  // the local replies go to the client, then its connection ends
};

// What a route keeps of a forwarded request for its reply. Each route that
// needs it derives a type of its own and reads it back in ProcessHeader and
// Finalize; the engine only carries it.
struct RouteState {
  virtual ~RouteState() = default;
};

// A request for the API server as a route builds it; the engine serializes it
// once (SerializeUpstream, proxy/rules/HopByHop.h) into Rewrite::upstream.
struct UpstreamRequest {
  // The header block: the request line, then the fields, without "\r\n".
  std::vector<std::string> headerLines;
  // The blank line after them; a route sends none only when the client's
  // request had none.
  bool blankLine = true;
  // What follows the header block, each text as it is sent and logged.
  std::vector<std::string> bodyTexts;
};

// A rewritten request: what the engine sends, what the memo shows, and what
// the route needs again for the reply.
struct Rewrite {
  RewriteOutcome outcome = RewriteOutcome::Answer;
  std::vector<LocalReply> replies;  // local replies, in sending order; none when forwarded
  // A whole reply the route made itself (status line to body), sent after the
  // local replies; answerNote says for the log what it was.
  std::string answer;
  std::string answerNote;
  UpstreamRequest request;  // what the route sends the API server, when forwarded
  // The texts that go to the API server, in sending order: the request,
  // serialized once by SerializeUpstream.
  std::vector<std::string> upstream;
  RequestKind kind = RequestKind::Ordinary;  // a HEAD's reply has no body

  std::vector<std::string> shownLines;  // the header lines as sent, for the "sent to Twitter" memo
  std::string RequestBody;  // the body line of a form, else the body bytes as sent upstream
  // Fields of the client's that did not go on for their names holding '_'.
  std::vector<std::string> droppedFieldNames;
  // Form fields the route has no place for upstream, for the log.
  std::vector<std::string> droppedFormFields;

  bool xml = true;  // the client's endpoint form (.xml or .json)
  // The route's own state for the reply, of the route's own type; none when
  // the route keeps nothing.
  std::shared_ptr<const RouteState> state;

  // The request goes to the API server.
  bool ForwardOk() const { return outcome == RewriteOutcome::Forward; }
};

// What a trimmed line of the header block is to a route; the credential check
// and CheckedTokens both read lines through it.
enum class LineRole { RequestLine, Host, Authorization, Other };

// The line rules of a status update, as the old clients' proxy read them: any
// line beginning "POST" is a request line, any line naming a host ("host:",
// any case) the Host line.
LineRole StatusUpdateLineRole(std::string_view line);

// How the API's reply reaches the client.
enum class ReplyMode {
  Relay,   // byte for byte as it comes
  Gather,  // read whole, then Finalize gives the client's reply
};

// A gathered reply as the client gets it.
struct FinalReply {
  std::optional<std::string> reply;  // none: unreadable, the client gets a local 502
  std::string detail;                // for the log: what was translated, or why it could not be
};

class Route {
 public:
  virtual ~Route() = default;

  // ROUTE's value for this route, lower case, as common/RouteList.h names it.
  std::string_view Name() const;
  // The path of a signed GET that names the account, which --check asks for
  // when CHECK_URL is not set; empty when the route has none of its own.
  virtual std::string_view CheckPath() const { return {}; }
  // Whether a multipart status update carrying pictures or video is taken off
  // the usual road, its files uploaded before the post (X's media upload).
  virtual bool PostsMedia() const { return false; }
  // This request's reply names the account that sent it, so the engine asks
  // the API who the account is (a signed GET of CheckPath(), once per account
  // and settings) before the request is rewritten.
  virtual bool WantsAccountUser(const RequestHead& /*head*/) const { return false; }
  // The account in a reply to CheckPath(); none when the reply names none.
  virtual std::optional<AccountUser> ReadAccountUser(const ParsedReply& /*reply*/) const {
    return std::nullopt;
  }
  // Which requests a connection on this route gathers.
  virtual RequestShape Shape() const = 0;
  // The role of a trimmed line of the header block; first: the block's first line.
  virtual LineRole RoleOf(std::string_view line, bool first) const = 0;

  // create_request: one complete request whose credential has passed,
  // rewritten for upstream (see RewriteRequest); its head as ReadRequestHead
  // read it, once, for the credential check and the route.
  virtual Rewrite CreateRequest(const RequestHead& head, const Authorized& authorized,
                                const RewriteContext& context) const = 0;
  // The same for the request's text: its head read here.
  Rewrite CreateRequest(std::string_view request, const Authorized& authorized,
                        const RewriteContext& context) const {
    return CreateRequest(ReadRequestHead(request), authorized, context);
  }
  // A request whose credential was refused (the header block, or more): the
  // verdict's replies, and what the memos show of it. Nothing is signed.
  // By default the client's lines with the credential lines emptied.
  virtual Rewrite ShowRefusal(const RequestHead& head, const CredentialVerdict& verdict,
                              const RewriteContext& context) const;
  Rewrite ShowRefusal(std::string_view request, const CredentialVerdict& verdict,
                      const RewriteContext& context) const {
    return ShowRefusal(ReadRequestHead(request), verdict, context);
  }
  // process_header: how the reply to a forwarded request goes to the client.
  // A gathered reply ends the client's connection with the exchange.
  virtual ReplyMode ProcessHeader(const Rewrite& request) const = 0;
  // finalize: a gathered reply, whole, for the client.
  virtual FinalReply Finalize(const Rewrite& request, std::string_view wholeReply) const = 0;

  // What the log says of an accepted request: the name, and what else the
  // route tells about it.
  virtual std::string Describe(const Rewrite& request) const = 0;
};

}  // namespace pellix::proxy
