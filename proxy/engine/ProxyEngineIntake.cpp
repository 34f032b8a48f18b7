// A client's requests as they come in: read, framed, their credential judged
// on the header block, refused bodies dropped, and a whole request rewritten
// for the API server.

#include <QByteArray>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/engine/LocalConnection.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxyEngineClient.h"
#include "proxy/rules/HopByHop.h"
#include "proxy/rules/Http10Reply.h"

namespace pellix::proxy {

namespace {

// Text a client sends while its request is out to the API server is held up
// to this much; more waits in the kernel.
constexpr std::size_t kHeldWhileForwarding = 64 * 1024;

QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Text(const QString& text) {
  return text.toStdString();
}

// The digests the credential is judged against: section USER's first, then
// each account's, so an Authorized value's account indexes them.
std::vector<std::string_view> AccountDigests(const EngineConfig& config) {
  std::vector<std::string_view> digests;
  digests.reserve(config.accounts.size() + 1);
  digests.emplace_back(config.IdPassDigest);
  for (const Account& account : config.accounts) digests.emplace_back(account.IdPassDigest);
  return digests;
}

}  // namespace

void ProxyEngine::ServerSocketClientRead(Client& client) {
  if (!client.connection->IsOpen()) return;
  const std::size_t before = client.RecvBuffer.size();
  std::size_t added = 0;
  if (client.drain) {
    // A refused body goes through one buffer shared by every client, and only
    // what follows it (the next request) is kept.
    drainScratch_.clear();
    added = client.connection->ReadInto(drainScratch_, kReadBeforeCredential);
    const std::size_t dropped = client.drain->Take(drainScratch_);
    client.RecvBuffer.append(std::string_view(drainScratch_).substr(dropped));
    drainScratch_.clear();
    if (added > 0) client.lastByte = config_.time->Now();
    if (!EndDrain(client)) {
      if (client.connection->ReadClosed()) CloseClient(client);
      return;
    }
  } else {
    // Until the credential has passed, the request is read no further than
    // its header block can reach.
    added = client.connection->ReadInto(client.RecvBuffer, client.authorized
                                                               ? LocalConnection::kReadPerEvent
                                                               : kReadBeforeCredential);
    if (added > 0) client.lastByte = config_.time->Now();
  }
  if (added > 0 && !std::exchange(client.heard, true) && !client.overTls &&
      !client.RecvBuffer.empty() && client.RecvBuffer.front() == '\x16') {
    // A ClientHello (RFC 8446 section 5.1), not a request: nothing to answer.
    Report(Outcome::WrongProtocol,
           "a TLS handshake from " + AddressText(client.address) +
               " on the plain port; connection closed (use http:// here, or https:// on TLS_PORT)");
    client.RecvBuffer.clear();
    CloseClient(client);
    return;
  }
  if (client.media) {
    // A media body is held apart, and not shown byte by byte.
    FeedMediaBody(client);
    return;
  }
  if (client.RecvBuffer.size() > before) {
    emit serverReceived(
        Bytes(client.mask.Mask(std::string_view(client.RecvBuffer).substr(before))));
  }
  if (client.forward || client.awaitingUser) {
    // Text that comes while a request is out to the API server waits for it;
    // past a bound the kernel holds the rest and TCP holds the client back.
    // Reading on meanwhile still tells when the client leaves.
    if (client.RecvBuffer.size() >= kHeldWhileForwarding) client.connection->SetReading(false);
    return;
  }
  if (added > 0 && !client.drain) HandleBuffered(client);
  // The client has ended its sending: it gets the replies it is owed, then
  // the connection ends; a request left incomplete can never complete.
  if (client.connection->ReadClosed() && !client.forward && !client.awaitingUser) {
    CloseClient(client);
  }
}

void ProxyEngine::BeginRequest(Client& client) {
  client.settings = current_;
  client.completion = RequestCompletion(client.settings->config.route->Shape());
}

void ProxyEngine::EndRequest(Client& client) {
  client.settings.reset();
  client.authorized.reset();
  client.drain.reset();
  client.continueSent = false;
  client.requestStart = config_.time->Now();
  // A large body's room is not kept for an idle connection.
  if (client.RecvBuffer.capacity() > kMaxHeldBeforeCredential &&
      client.RecvBuffer.size() <= kMaxHeaderBlock) {
    client.RecvBuffer.shrink_to_fit();
  }
}

bool ProxyEngine::EndDrain(Client& client) {
  if (client.drain->Overrun()) {
    // The body did not end where its framing says: nothing after it can be framed.
    client.RecvBuffer.clear();
    Report(Outcome::Refused, "the refused request's body has no end within its bound; closed");
    CloseClient(client);
    return false;
  }
  if (!client.drain->Done()) return false;
  client.mask = CredentialMask();
  EndRequest(client);
  return true;
}

bool ProxyEngine::JudgeHeaderBlock(Client& client, const CompletionResult& completion) {
  // An address held back for its guesses gets its 429 without a look at its credential.
  if (RefuseHeldBack(client)) return false;
  const EngineConfig& config = client.settings->config;
  const std::size_t headerEnd = client.completion.HeaderEnd();
  const bool whole = completion.state == Completion::Complete;
  const std::string_view buffer = client.RecvBuffer;
  const std::vector<std::string_view> digests = AccountDigests(config);
  CredentialVerdict verdict = JudgeCredential(buffer.substr(0, headerEnd), *config.route, digests);
  if (verdict.authorized) {
    client.authorized = std::move(verdict.authorized);
    return true;
  }
  // Refused before any of the body is read: the body is never held.
  RewriteContext context;
  context.idPassDigest = config.IdPassDigest;
  context.api = &config.api;
  context.route = config.route;
  const Rewrite refusal = config.route->ShowRefusal(
      buffer.substr(0, whole ? completion.requestLength : headerEnd), verdict, context);
  emit twitterSendCleared();
  AnswerLocally(client, refusal);
  if (whole) {
    client.RecvBuffer.erase(0, completion.requestLength);
    EndRequest(client);
    return false;
  }
  if (client.completion.ExpectsContinue() && client.RecvBuffer.size() == headerEnd) {
    // The client waits for 100 Continue before its body and may never send
    // it: what comes next cannot be framed (RFC 9110 section 10.1.1).
    client.RecvBuffer.clear();
    CloseClient(client);
    return false;
  }
  client.drain = client.completion.RestOfBody();
  const std::size_t dropped =
      client.drain->Take(std::string_view(client.RecvBuffer).substr(headerEnd));
  client.RecvBuffer.erase(0, headerEnd + dropped);
  EndDrain(client);
  return false;
}

void ProxyEngine::HandleBuffered(Client& client) {
  while (!client.forward && !client.awaitingUser && !client.drain && !client.media &&
         client.connection->IsOpen()) {
    if (client.RecvBuffer.empty()) return;
    // The request's first byte: it runs with the settings in force now.
    if (!client.settings) BeginRequest(client);
    const CompletionResult completion = client.completion.Test(client.RecvBuffer);
    if (client.completion.HeaderEnd() != 0 && TakeMediaPost(client, completion)) continue;
    const bool framed =
        completion.state == Completion::Incomplete || completion.state == Completion::Complete;
    if (framed && !client.authorized && client.completion.HeaderEnd() != 0 &&
        !JudgeHeaderBlock(client, completion)) {
      continue;
    }
    switch (completion.state) {
      case Completion::Incomplete:
        // Only a request whose credential has passed is invited to send its body.
        // An HTTP/1.0 client gets no 1xx reply (RFC 9110 sections 10.1.1
        // and 15.2): it sends its body after a wait of its own.
        if (completion.expectsContinue && !client.continueSent &&
            !IsHttp10Request(client.RecvBuffer)) {
          client.continueSent = true;
          SendToClient(&client, kContinueReply);
        }
        return;
      case Completion::Complete: {
        // Taken off the buffer first: the request is handled exactly once.
        const std::string request = client.RecvBuffer.substr(0, completion.requestLength);
        client.RecvBuffer.erase(0, completion.requestLength);
        // The request keeps the settings it began with; the next one takes
        // those in force at its own first byte.
        std::shared_ptr<const Snapshot> settings = client.settings;
        Authorized authorized = std::move(*client.authorized);
        client.http10 = IsHttp10Request(request);
        EndRequest(client);
        RewriteRequest(client, request, std::move(settings), std::move(authorized));
        break;
      }
      case Completion::LengthRequired:
      case Completion::TooLarge:
      case Completion::BadRequest: {
        // The rest of this body is still on its way and cannot be told apart
        // from a next request, so the connection closes once the reply is out
        // (RFC 9112 section 6.3).
        const LocalReply reply = completion.state == Completion::TooLarge ? LocalReply::TooLarge
                                 : completion.state == Completion::BadRequest
                                     ? LocalReply::BadRequest
                                     : LocalReply::LengthRequired;
        client.RecvBuffer.clear();
        Report(Outcome::Refused, RefusalReason(reply));
        SendLocalReply(&client, reply);
        CloseClient(client);
        return;
      }
    }
  }
}

struct ProxyEngine::AccountUserCall {
  std::vector<std::function<void(const std::optional<AccountUser>&)>> waiting;
};

void ProxyEngine::RewriteRequest(Client& client, std::string_view request,
                                 std::shared_ptr<const Snapshot> settings, Authorized authorized) {
  const Route& route = *settings->config.route;
  if (route.CheckPath().empty() || !route.WantsAccountUser(ReadRequestHead(request))) {
    RewriteWithUser(client, request, std::move(settings), std::move(authorized), nullptr);
    return;
  }
  const std::size_t account = authorized.account();
  if (settings == current_) {
    if (const auto known = accountUsers_.find(account); known != accountUsers_.end()) {
      RewriteWithUser(client, request, std::move(settings), std::move(authorized), &known->second);
      return;
    }
  }
  // The request waits, read no further, until the API has answered.
  client.awaitingUser = true;
  client.deadline->Stop();
  const QPointer<LocalConnection> guard = client.connection;
  AskAccountUser(settings, account,
                 [this, guard, text = std::string(request), settings,
                  authorized](const std::optional<AccountUser>& user) {
                   // A client that has left sent nothing upstream: nothing to finish.
                   if (!guard) return;
                   const auto found = clients_.find(guard.data());
                   if (found == clients_.end()) return;
                   Client& owner = *found->second;
                   owner.awaitingUser = false;
                   if (!owner.connection->IsOpen()) return;
                   RewriteWithUser(owner, text, settings, authorized, user ? &*user : nullptr);
                   if (!owner.forward && owner.connection->IsOpen()) {
                     ResumeIntakeLater(owner.connection);
                   }
                 });
}

void ProxyEngine::AskAccountUser(const std::shared_ptr<const Snapshot>& settings,
                                 std::size_t account,
                                 std::function<void(const std::optional<AccountUser>&)> then) {
  // Only the current settings' answer is kept, and shared while it is out.
  const bool kept = settings == current_;
  if (kept) {
    if (const auto out = accountUserCalls_.find(account); out != accountUserCalls_.end()) {
      out->second->waiting.push_back(std::move(then));
      return;
    }
  }
  auto asked = std::make_shared<AccountUserCall>();
  asked->waiting.push_back(std::move(then));
  if (kept) accountUserCalls_.emplace(account, asked);

  const EngineConfig& config = settings->config;
  const Credentials credentials = CredentialsOf(config, account);
  ApiCall call;
  call.url = AbsoluteUrl{config.api, std::string(config.route->CheckPath()), ""};
  call.ownConsumer = true;
  call.consumerKey = std::string(credentials.ConsumerKey);
  call.consumerSecret = std::string(credentials.ConsumerSecret);
  call.ownToken = true;
  call.token = std::string(credentials.AccessToken);
  call.tokenSecret = std::string(credentials.AccessTokenSecret);
  const Route* route = config.route;
  const std::string shown = AccountShown(config, account);
  const std::string what =
      std::string(route->Name()) + ": " + call.url.path + (shown.empty() ? "" : " for " + shown);
  CallApi(call, [this, asked, account, route, what](ApiResult result) {
    std::optional<AccountUser> user;
    if (result.reply) user = route->ReadAccountUser(*result.reply);
    if (user) {
      Report(Outcome::UpstreamStatus, what + " names @" + Printable(user->screenName));
    } else {
      const std::string why = !result.reply ? result.failure
                                            : "status " + std::to_string(result.reply->status) +
                                                  " without an account in it";
      Report(Outcome::UpstreamStatus,
             what + ": " + why + "; the status's user is what the token and credential tell");
    }
    const auto out = accountUserCalls_.find(account);
    if (out != accountUserCalls_.end() && out->second == asked) {
      // A failed call is asked again with the account's next request.
      if (user) accountUsers_[account] = *user;
      accountUserCalls_.erase(out);
    }
    for (const auto& waiter : std::exchange(asked->waiting, {})) waiter(user);
    // A clean stop waited for these requests, which may have ended here.
    EmitDrainedIfIdle();
  });
}

void ProxyEngine::RewriteWithUser(Client& client, std::string_view request,
                                  std::shared_ptr<const Snapshot> settings, Authorized authorized,
                                  const AccountUser* user) {
  emit twitterSendCleared();
  const EngineConfig& config = settings->config;
  const Credentials credentials = CredentialsOf(config, authorized.account());
  const std::string account = AccountShown(config, authorized.account());
  std::string baseString;
  RewriteContext context;
  context.idPassDigest = config.IdPassDigest;
  context.api = &config.api;
  context.route = config.route;
  context.user = user;
  context.sign = [&](const RequestToSign& toSign) {
    SignedRequest signedRequest =
        signer_.Sign(credentials, toSign, SigningOptions{config.signatureMethod, config.realm});
    baseString = std::move(signedRequest.baseString);
    return std::move(signedRequest.authorizationLine);
  };
  Rewrite rewrite = config.route->CreateRequest(request, authorized, context);
  if (!rewrite.ForwardOk()) {
    AnswerLocally(client, rewrite);
    return;
  }
  SerializeUpstream(rewrite, config.keepAlive);

  // With PLAINTEXT the signature is the two secrets: shown masked.
  const bool plaintext = config.signatureMethod == SignatureMethod::Plaintext;
  if (!account.empty()) emit twitterSendLine(Bytes(account));
  for (const std::string& line : rewrite.shownLines) {
    emit twitterSendLine(Bytes(plaintext ? MaskOAuthSignature(line) : line));
  }
  emit bodyShown(Bytes(rewrite.RequestBody));

  Report(Outcome::Accepted, Text(AddressOfApi(config)) + " (" + config.route->Describe(rewrite) +
                                ")" + (account.empty() ? "" : " as " + account));
  if (config.trace && !baseString.empty()) Report(Outcome::Trace, baseString);
  const auto reportNames = [this](Outcome what, const std::vector<std::string>& dropped) {
    if (dropped.empty()) return;
    std::string names;
    for (const std::string& name : dropped) {
      if (!names.empty()) names += ", ";
      names += Printable(name);
    }
    Report(what, names);
  };
  reportNames(Outcome::DroppedHeaders, rewrite.droppedFieldNames);
  reportNames(Outcome::DroppedFields, rewrite.droppedFormFields);
  ForwardRequest(client, authorized, std::move(rewrite), std::move(settings));
}

}  // namespace pellix::proxy
