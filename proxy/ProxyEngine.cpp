#include "proxy/ProxyEngine.h"

#include <functional>
#include <utility>

#include "proxy/HopByHop.h"
#include "proxy/Http10Reply.h"
#include "proxy/LocalConnection.h"
#include "proxy/LocalListener.h"
#include "proxy/PeerAddress.h"
#include "proxy/ProxyEngineClient.h"
#include "proxy/SendLog.h"
#include "proxy/TlsFront.h"
#include "proxy/UpstreamPool.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pellix::proxy {

namespace {

using TimePoint = TimeSource::TimePoint;

const QString kServerConnected = QStringLiteral("connect");
const QString kServerWaiting = QStringLiteral("wait ... ");

// Text a client sends while its request is out to the API server is held up
// to this much; more waits in the kernel.
constexpr std::size_t kHeldWhileForwarding = 64 * 1024;
QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Text(const QString& text) {
  return text.toStdString();
}

std::string Seconds(std::chrono::milliseconds duration) {
  const auto tenths = duration.count() / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text.append(".").append(std::to_string(tenths % 10));
  return text.append(" s");
}

// Accepting tries again this often while descriptors are short, in case the
// one freed was not the engine's own.
constexpr std::chrono::seconds kShortageRetry{1};

// The digests the credential is judged against: section USER's first, then
// each account's, so an Authorized value's account indexes them.
std::vector<std::string_view> AccountDigests(const EngineConfig& config) {
  std::vector<std::string_view> digests;
  digests.reserve(config.accounts.size() + 1);
  digests.emplace_back(config.IdPassDigest);
  for (const Account& account : config.accounts) digests.emplace_back(account.IdPassDigest);
  return digests;
}

// The keys that sign for the account the credential chose.
Credentials CredentialsOf(const EngineConfig& config, std::size_t account) {
  if (account == 0 || account > config.accounts.size()) {
    return {"myAppli", config.ConsumerKey, config.ConsumerSecret, config.AccessToken,
            config.AccessTokenSecret};
  }
  const OAuthKeys& keys = config.accounts[account - 1].keys;
  return {"myAppli", keys.ConsumerKey, keys.ConsumerSecret, keys.AccessToken,
          keys.AccessTokenSecret};
}

}  // namespace

ProxyEngine::ProxyEngine(EngineConfig config, QObject* parent)
    : QObject(parent),
      config_(config),
      current_(MakeSnapshot(std::move(config))),
      signer_(config_.clock),
      sendLog_(config_.sendLogPath),
      pool_(new UpstreamPool(config_.limits.maxIdleUpstream, config_.limits.upstreamIdle,
                             *config_.time, this)),
      ServerSocket(new LocalListener(this)) {
  signer_.NonceCounter = config_.nonceCounterStart;
  ServerSocket->onConnection = [this](qintptr descriptor) {
    ServerSocketClientConnect(descriptor);
  };
  ServerSocket->onShortage = [this](const char* error) { DescriptorShortage(error); };
  shortageRetry_ = config_.time->MakeAlarm([this] { ServerSocket->Resume(); });
}

std::shared_ptr<ProxyEngine::Snapshot> ProxyEngine::MakeSnapshot(EngineConfig config) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->tls = QSslConfiguration::defaultConfiguration();
  // Sessions are kept for resumption; Qt keeps them only when told to.
  snapshot->tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
  if (!config.extraCaCertificates.isEmpty()) {
    // In addition to the system's store, not in place of it.
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    authorities += config.extraCaCertificates;
    snapshot->tls.setCaCertificates(authorities);
  }
  snapshot->config = std::move(config);
  return snapshot;
}

void ProxyEngine::Reload(EngineConfig config) {
  // What the engine was made with, not what the settings file says.
  config.sendLogPath = config_.sendLogPath;
  config.clock = config_.clock;
  config.time = config_.time;
  config.limits = config_.limits;
  current_ = MakeSnapshot(std::move(config));
  // Idle connections and the session ticket belong to the settings they were
  // made with: the API, its proxy or its CAs may have changed.
  pool_->Clear();
}

Status ProxyEngine::ListenAnew(const QHostAddress& address, quint16 port) {
  auto* fresh = new LocalListener(this);
  if (Status listening = fresh->Listen(address, port, config_.limits.listenBacklog); !listening) {
    delete fresh;
    return listening;
  }
  return TakeListener(fresh);
}

Status ProxyEngine::ListenAnew(const std::vector<IpAddress>& addresses, quint16 port) {
  auto* fresh = new LocalListener(this);
  // Addresses kept on the same port keep their sockets and what waits in them.
  if (Status listening = fresh->Listen(addresses, port, config_.limits.listenBacklog, ServerSocket);
      !listening) {
    delete fresh;
    return listening;
  }
  return TakeListener(fresh);
}

Status ProxyEngine::TakeListener(LocalListener* fresh) {
  fresh->onConnection = ServerSocket->onConnection;
  fresh->onShortage = ServerSocket->onShortage;
  shortageRetry_->Stop();
  // Clients already queued on the old port are taken and served, not reset.
  LocalListener* old = std::exchange(ServerSocket, fresh);
  old->DrainAndClose();
  delete old;
  return {};
}

ProxyEngine::~ProxyEngine() {
  // Sockets closing during destruction must not call back into a half-gone engine.
  for (auto& [connection, client] : clients_) connection->disconnect(this);
  // Exchanges go first: their sockets close with the engine, unheard.
  forwards_.clear();
  ServerSocket->Close();
}

Status ProxyEngine::Listen(const QHostAddress& address, quint16 port) {
  // A burst of clients waits in the kernel's queue instead of being dropped.
  return ServerSocket->Listen(address, port, config_.limits.listenBacklog);
}

Status ProxyEngine::Listen(const std::vector<IpAddress>& addresses, quint16 port) {
  return ServerSocket->Listen(addresses, port, config_.limits.listenBacklog);
}

quint16 ProxyEngine::ServerPort() const {
  return ServerSocket->Port();
}

Status ProxyEngine::ListenTls(const std::vector<IpAddress>& addresses, quint16 port,
                              QSslConfiguration tls) {
  auto* fresh = new TlsFront(std::move(tls), *config_.time, this);
  if (Status listening = fresh->Listen(addresses, port, config_.limits.listenBacklog, tlsFront_);
      !listening) {
    delete fresh;
    return listening;
  }
  fresh->onConnection = [this](qintptr descriptor, const IpAddress& client) {
    ServerSocketClientConnect(descriptor, client);
  };
  fresh->onReport = [this](const std::string& line) { Report(Outcome::WrongProtocol, line); };
  // Clients in the middle of their handshake finish it with the old one.
  CloseTls();
  tlsFront_ = fresh;
  return {};
}

void ProxyEngine::CloseTls() {
  if (tlsFront_) std::exchange(tlsFront_, nullptr)->Retire();
}

quint16 ProxyEngine::TlsPort() const {
  return tlsFront_ ? tlsFront_->Port() : 0;
}

void ProxyEngine::StopListening() {
  if (tlsFront_) tlsFront_->Close();
  ServerSocket->Close();
  shortageRetry_->Stop();
  stopping_ = true;
}

void ProxyEngine::DescriptorShortage(const char* error) {
  if (!shortageReported_) {
    shortageReported_ = true;
    Report(Outcome::DescriptorShortage, error);
  }
  shortageRetry_->Start(kShortageRetry);
}

void ProxyEngine::DescriptorFreed() {
  if (!ServerSocket->Paused()) return;
  // After the handler that freed it has returned: it may be about to take one.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!ServerSocket->Paused()) return;
        shortageRetry_->Stop();
        ServerSocket->Resume();
      },
      Qt::QueuedConnection);
}

bool ProxyEngine::Busy() const {
  if (!forwards_.empty()) return true;
  for (const auto& [connection, client] : clients_) {
    if (connection->PendingBytes() > 0) return true;
  }
  return false;
}

std::size_t ProxyEngine::HeldRequestBytes() const {
  std::size_t held = 0;
  for (const auto& [connection, client] : clients_) held += client->RecvBuffer.capacity();
  return held + drainScratch_.capacity();
}

std::size_t ProxyEngine::HeldReplyBytes() const {
  std::size_t held = 0;
  for (const auto& [connection, client] : clients_) held += connection->PendingBytes();
  for (const auto& [raw, forward] : forwards_) held += forward->HeldBytes();
  return held;
}

void ProxyEngine::EmitDrainedIfIdle() {
  if (!stopping_ || drainedSaid_ || Busy()) return;
  drainedSaid_ = true;
  pool_->Clear();
  emit drained();
}

void ProxyEngine::Report(Outcome what, std::string_view detail) {
  emit outcome(QString::fromStdString(FormatOutcome(what, detail)));
}

QString ProxyEngine::AddressOfApi(const EngineConfig& config) {
  return QString::fromStdString(config.api.Text());
}

// ---- Local side ---------------------------------------------------------------

void ProxyEngine::ServerSocketClientConnect(qintptr descriptor,
                                            const std::optional<IpAddress>& address) {
  if (clients_.size() + orphans_.size() >= config_.limits.maxClients) {
#ifndef _WIN32
    ::close(static_cast<int>(descriptor));
#endif
    if (!limitReported_) {
      limitReported_ = true;
      Report(Outcome::ConnectionLimit, std::to_string(config_.limits.maxClients));
    }
    return;
  }
  // Accepting works again: a later shortage is news.
  shortageReported_ = false;
  auto* connection = new LocalConnection(descriptor, this);
  auto client = std::make_unique<Client>();
  Client& c = *client;
  c.connection = connection;
  c.requestStart = c.lastByte = config_.time->Now();
  c.deadline = config_.time->MakeAlarm([this, &c] { ClientDeadline(c); });
  c.sendDeadline = config_.time->MakeAlarm([this, &c] { SendDeadline(c); });
  clients_.emplace(connection, std::move(client));

  connect(connection, &LocalConnection::readyRead, this, [this, &c] { ServerSocketClientRead(c); });
  connect(connection, &LocalConnection::closed, this,
          [this, connection] { ServerSocketClientDisconnect(connection); });
  connect(connection, &LocalConnection::progressed, this,
          [this, &c] { c.lastSend = config_.time->Now(); });
  connect(connection, &LocalConnection::written, this, [this, &c] {
    // Nothing waits for the client now.
    c.sendArmed = false;
    c.sendDeadline->Stop();
    if (c.forward) c.forward->ClientTookAll();
    EmitDrainedIfIdle();
  });
  c.address = address ? *address : PeerAddress(descriptor);
  c.overTls = address.has_value();
  if (RefuseOutsider(c)) return;
  ArmClientDeadline(c);

  emit serverStatus(kServerConnected);
  emit clientConnected();
  // A client mostly sends its request as soon as it is connected: read now
  // rather than a turn of the event loop later.
  ServerSocketClientRead(c);
}

void ProxyEngine::ServerSocketClientDisconnect(LocalConnection* connection) {
  connection->disconnect(this);
  connection->deleteLater();
  const auto found = clients_.find(connection);
  if (found != clients_.end()) {
    std::unique_ptr<Client> client = std::move(found->second);
    clients_.erase(found);
    // A forward in flight still completes (sent and logged); its reply is
    // dropped. One whose reply has begun ends here.
    if (Exchange* forward = client->forward; forward && forward->ClientLeft()) {
      orphans_.insert(forward);
    }
  }
  if (clients_.size() + orphans_.size() < config_.limits.maxClients) limitReported_ = false;
  DescriptorFreed();
  // With several clients, the label waits only once the last one has gone.
  if (clients_.empty()) emit serverStatus(kServerWaiting);
  EmitDrainedIfIdle();
}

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
  if (client.RecvBuffer.size() > before) {
    emit serverReceived(
        Bytes(client.mask.Mask(std::string_view(client.RecvBuffer).substr(before))));
  }
  if (client.forward) {
    // Text that comes while a request is out to the API server waits for it;
    // past a bound the kernel holds the rest and TCP holds the client back.
    // Reading on meanwhile still tells when the client leaves.
    if (client.RecvBuffer.size() >= kHeldWhileForwarding) client.connection->SetReading(false);
    return;
  }
  if (added > 0 && !client.drain) HandleBuffered(client);
  // The client has ended its sending: it gets the replies it is owed, then
  // the connection ends; a request left incomplete can never complete.
  if (client.connection->ReadClosed() && !client.forward) CloseClient(client);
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
  while (!client.forward && !client.drain && client.connection->IsOpen()) {
    if (client.RecvBuffer.empty()) return;
    // The request's first byte: it runs with the settings in force now.
    if (!client.settings) BeginRequest(client);
    const CompletionResult completion = client.completion.Test(client.RecvBuffer);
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

void ProxyEngine::ResumeIntakeLater(LocalConnection* connection) {
  // Queued, so intake never runs inside an upstream handler.
  const QPointer<LocalConnection> guard = connection;
  QMetaObject::invokeMethod(
      this,
      [this, guard] {
        if (!guard) return;
        const auto found = clients_.find(guard.data());
        if (found == clients_.end()) return;
        Client& client = *found->second;
        if (client.forward || !client.connection->IsOpen()) return;
        HandleBuffered(client);
        if (client.forward || !client.connection->IsOpen()) return;
        client.connection->SetReading(true);
        // Its wait for the API server was not idleness: its time starts now.
        client.requestStart = client.lastByte = config_.time->Now();
        ArmClientDeadline(client);
      },
      Qt::QueuedConnection);
}

void ProxyEngine::ArmClientDeadline(Client& client) {
  const TimePoint now = config_.time->Now();
  const TimePoint due = std::min(client.lastByte + config_.limits.clientIdle,
                                 client.requestStart + config_.limits.clientRequest);
  client.deadline->Start(std::max(std::chrono::milliseconds(0),
                                  std::chrono::ceil<std::chrono::milliseconds>(due - now)));
}

void ProxyEngine::ClientDeadline(Client& client) {
  if (client.forward || !client.connection->IsOpen()) return;
  const TimePoint now = config_.time->Now();
  const bool silent = now >= client.lastByte + config_.limits.clientIdle;
  const bool late = now >= client.requestStart + config_.limits.clientRequest;
  if (!silent && !late) {
    ArmClientDeadline(client);  // bytes came meanwhile
    return;
  }
  const std::string why = silent
                              ? "no byte for " + Seconds(config_.limits.clientIdle)
                              : "request not whole after " + Seconds(config_.limits.clientRequest);
  if (client.drain) {
    Report(Outcome::RequestTimeout, why + "; the refused request's body not whole, closed");
  } else if (client.RecvBuffer.empty()) {
    Report(Outcome::RequestTimeout, why + "; idle connection closed");
  } else {
    Report(Outcome::RequestTimeout, why + "; answered 408");
    SendLocalReply(&client, LocalReply::RequestTimeout);
  }
  CloseClient(client);
}

void ProxyEngine::SendDeadline(Client& client) {
  client.sendArmed = false;
  if (client.connection->PendingBytes() == 0) return;
  const TimePoint now = config_.time->Now();
  const TimePoint due = client.lastSend + config_.limits.clientSend;
  if (now < due) {
    client.sendArmed = true;
    client.sendDeadline->Start(std::chrono::ceil<std::chrono::milliseconds>(due - now));
    return;
  }
  Report(Outcome::SendTimeout, Seconds(config_.limits.clientSend));
  // closed() follows from the event loop and ends the client's relay, if any.
  client.deadline->Stop();
  client.connection->Abort();
}

void ProxyEngine::CloseClient(Client& client) {
  client.deadline->Stop();
  client.connection->CloseWhenWritten();
}

void ProxyEngine::RewriteRequest(Client& client, std::string_view request,
                                 std::shared_ptr<const Snapshot> settings, Authorized authorized) {
  emit twitterSendCleared();
  const EngineConfig& config = settings->config;
  const Credentials credentials = CredentialsOf(config, authorized.account());
  const std::string account = AccountShown(config, authorized.account());
  std::string baseString;
  RewriteContext context;
  context.idPassDigest = config.IdPassDigest;
  context.api = &config.api;
  context.route = config.route;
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
  if (config.keepAlive) DropHopByHopFields(rewrite);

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
  if (rewrite.tweet) reportNames(Outcome::DroppedFields, rewrite.tweet->droppedFields);
  ForwardRequest(client, authorized, std::move(rewrite), std::move(settings));
}

}  // namespace pellix::proxy
