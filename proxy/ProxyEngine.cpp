#include "proxy/ProxyEngine.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <functional>
#include <utility>

#include "proxy/HopByHop.h"
#include "proxy/Http10Reply.h"
#include "proxy/LocalConnection.h"
#include "proxy/LocalListener.h"
#include "proxy/MediaJob.h"
#include "proxy/PeerAddress.h"
#include "proxy/Resend.h"
#include "proxy/ResponseFramer.h"
#include "proxy/SchemeHint.h"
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
const QString kTwitterConnected = QStringLiteral("Connect");
const QString kTwitterWaiting = QStringLiteral("wait ...");
const QString kTwitterError = QStringLiteral("Error");

// Text a client sends while its request is out to the API server is held up
// to this much; more waits in the kernel.
constexpr std::size_t kHeldWhileForwarding = 64 * 1024;
// Reply bytes waiting for a slow client are held up to about this much; then
// the proxy stops reading from the API server, whose further bytes wait in the
// kernel, held back by TCP flow control, until the client has taken these.
constexpr std::size_t kMaxHeldForClient = 256 * 1024;
// What Qt reads ahead of the engine from the API's socket.
constexpr qint64 kApiReadBuffer = 64 * 1024;
// A reply the route gathers is read whole first; a longer one is not a post's.
constexpr std::size_t kMaxGatheredReply = 1024 * 1024;
// A proxy's answer to CONNECT is a header block; anything longer is not one.
constexpr std::size_t kMaxTunnelReply = 16 * 1024;

QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Text(const QString& text) {
  return text.toStdString();
}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find("\r\n"));
}

std::string_view RefusalReason(LocalReply reply) {
  switch (reply) {
    case LocalReply::MissingCredential:
      return "no Basic credential (401)";
    case LocalReply::WrongCredential:
      return "wrong credential (401)";
    case LocalReply::MethodNotAllowed:
      return "not a POST request (405)";
    case LocalReply::UnknownMethod:
      return "a method the proxy does not sign (405)";
    case LocalReply::LengthRequired:
      return "chunked body without Content-Length (411)";
    case LocalReply::TooLarge:
      return "request too large (413)";
    case LocalReply::BadRequest:
      return "malformed request (400)";
    case LocalReply::MediaUnsupported:
      return "a file in the form; media upload is not supported (400)";
    case LocalReply::RequestTimeout:
      return "request incomplete when the client went silent (408)";
    case LocalReply::ConnectionError:
      return "connection error (501)";
    case LocalReply::BadGateway:
      return "unreadable reply (502)";
    case LocalReply::GatewayTimeout:
      return "no reply (504)";
    case LocalReply::MaybeApplied:
      return "the API server ended the connection after taking the request (502)";
  }
  return "refused";
}

std::string Seconds(std::chrono::milliseconds duration) {
  const auto tenths = duration.count() / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text.append(".").append(std::to_string(tenths % 10));
  return text.append(" s");
}

// Nothing of the request waits in Qt's buffers, plain or encrypted.
bool NothingLeftToWrite(QTcpSocket& socket) {
  if (socket.bytesToWrite() > 0) return false;
  const auto* tls = qobject_cast<QSslSocket*>(&socket);
  return !tls || tls->encryptedBytesToWrite() == 0;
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

// "[USER:work]" for an account of its own; empty for section USER's.
std::string AccountShown(const EngineConfig& config, std::size_t account) {
  if (account == 0 || account > config.accounts.size()) return {};
  return AccountSection(config.accounts[account - 1].name);
}

}  // namespace

// The settings one exchange runs with, from its request's first byte to its
// reply's last: a reload makes a new one, and exchanges under way keep theirs.
struct ProxyEngine::Snapshot {
  EngineConfig config;
  QSslConfiguration tls;  // the system's CAs and the CA file's
};

// One local connection and the request it is gathering.
struct ProxyEngine::Client {
  LocalConnection* connection = nullptr;
  IpAddress address;
  bool overTls = false;  // came through the TLS listener
  bool heard = false;    // a byte has come
  // For the request being gathered, taken at its first byte: a connection
  // kept open across a reload meets the new settings with its next request.
  // None between requests.
  std::shared_ptr<const Snapshot> settings;
  std::string RecvBuffer;  // text not yet part of a handled request
  RequestCompletion completion;
  CredentialMask mask;
  // The header block's credential has passed: the body may be read and held.
  std::optional<Authorized> authorized;
  // The credential was refused before the body came: the body is read and dropped.
  std::optional<BodyDrain> drain;
  Forward* forward = nullptr;  // the request out to the API server now
  bool continueSent = false;   // 100 Continue for the request being gathered
  bool http10 = false;         // the request being forwarded came as HTTP/1.0
  TimePoint requestStart;
  TimePoint lastByte;
  std::unique_ptr<Alarm> deadline;  // the client's time limits while it gathers a request
  // Bytes wait for the client: when it last took some, or when they began to wait.
  TimePoint lastSend;
  std::unique_ptr<Alarm> sendDeadline;
  bool sendArmed = false;
  // x-v2 pictures and video: the post being read, then uploaded.
  struct MediaPost;
  std::unique_ptr<MediaPost> media;
};

struct ProxyEngine::Client::MediaPost {
  MediaPostHead head;
  std::shared_ptr<MediaBody> body;
  std::shared_ptr<MediaJob> job;  // once the body is whole
};

// One request out to the API server, from connect to the reply's end.
struct ProxyEngine::Forward {
  enum class State { Connecting, ProxyTunnel, TlsHandshake, ReadingReply, Done };

  State state = State::Connecting;
  std::shared_ptr<const Snapshot> settings;
  ApiOrigin origin;                     // where the request goes: the API's, or a call's URL's
  Client* client = nullptr;             // none once the client has left
  std::function<void(ApiResult)> done;  // a call of the proxy's own: its caller
  Rewrite request;
  QTcpSocket* TwitterSocket = nullptr;  // a QSslSocket for an https API
  ResponseFramer tunnel{RequestKind::Connect};
  std::size_t tunnelBytes = 0;
  std::string tunnelStatus;
  ResponseFramer framer;
  // The reply's head, held until it is whole: a head that cannot be read gets
  // a 502 of the proxy's own rather than half a reply, and one framed by
  // Transfer-Encoding loses its Content-Length before it goes on.
  std::string head;
  bool headRelayed = false;
  // The client asked in HTTP/1.0: a chunked reply reaches it decoded, ended by
  // the close (RFC 9112 section 6.1). The framer puts each piece's body here.
  bool http10Client = false;
  bool unchunk = false;  // the reply is chunked, and its head went out without the coding
  std::string decoded;
  bool paused = false;     // the client has more than kMaxHeldForClient to take
  bool apiClosed = false;  // the API server closed while paused, bytes still unread
  bool gather = false;     // the route reads the reply whole, then finalizes it
  std::string wholeReply;  // a gathered reply
  qint64 received = 0;     // reply bytes from the API server
  qint64 relayed = 0;      // reply bytes passed to the client
  bool sent = false;       // the request went out (and into the send log)
  std::string account;     // "[USER:<name>]" when such an account signed; else empty
  // Every byte of the request has left Qt's buffers for the kernel's: the
  // server may have it whole.
  bool wholeRequestOut = false;
  bool reused = false;  // the connection came from the pool
  bool resent = false;  // the request went once more on a fresh connection
  // Kept-alive connections: whether the server keeps the connection, and
  // whether it sent more than the reply.
  bool persistent = false;
  bool bytesAfterReply = false;
  bool dropReported = false;
  bool orphaned = false;  // counted in orphans_
  QString tlsErrors;
  bool untrustedChain = false;  // among tlsErrors: no trusted CA issued the server's chain
  std::string replyStart;       // the first bytes of the reply, for what they say of its protocol
  std::unique_ptr<Alarm> connectTimer;
  std::unique_ptr<Alarm> replyTimer;
};

namespace {

// A plain-HTTP exchange that failed as one with a TLS server would: the fix
// to try. Through the user's HTTP proxy, a silent close is the proxy's.
std::string PlainSchemeHint(const ApiOrigin& origin, bool viaHttpProxy, std::string_view replyStart,
                            bool closedWithoutReply) {
  if (origin.https || (closedWithoutReply && viaHttpProxy)) return {};
  return HttpsHint(replyStart, closedWithoutReply, origin.port);
}

// The server's chain leads to no CA this proxy trusts: one given in CA_FILE would do.
bool IsUntrustedChain(QSslError::SslError error) {
  switch (error) {
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::SelfSignedCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::CertificateUntrusted:
      return true;
    default:
      return false;
  }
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
  for (auto& [raw, forward] : forwards_) {
    if (forward->TwitterSocket) forward->TwitterSocket->disconnect(this);
  }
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
    if (client->media && client->media->job) return true;
  }
  return false;
}

std::size_t ProxyEngine::HeldRequestBytes() const {
  std::size_t held = 0;
  for (const auto& [connection, client] : clients_) {
    held += client->RecvBuffer.capacity();
    if (client->media) held += client->media->body->Held();
  }
  return held + drainScratch_.capacity();
}

std::size_t ProxyEngine::HeldReplyBytes() const {
  std::size_t held = 0;
  for (const auto& [connection, client] : clients_) held += connection->PendingBytes();
  for (const auto& [raw, forward] : forwards_) {
    held += forward->head.size() + forward->wholeReply.size();
    if (forward->TwitterSocket)
      held += static_cast<std::size_t>(forward->TwitterSocket->bytesAvailable());
  }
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
  if (clients_.size() + orphans_ >= config_.limits.maxClients) {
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
    if (c.forward && c.forward->paused) ResumeReply(*c.forward);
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
  Forward* relay = nullptr;
  if (found != clients_.end()) {
    if (Forward* forward = found->second->forward) {
      forward->client = nullptr;
      if (forward->state == Forward::State::ReadingReply && forward->received > 0) {
        // Its reply has begun: nobody is left to take the rest.
        relay = forward;
      } else {
        // A forward in flight still completes (sent and logged); its reply is dropped.
        forward->orphaned = true;
        ++orphans_;
      }
    }
    clients_.erase(found);
  }
  if (relay) {
    FinishForward(*relay, Ending::ClientGone, kTwitterWaiting, "the client left mid-reply");
  }
  if (clients_.size() + orphans_ < config_.limits.maxClients) limitReported_ = false;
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
  if (client.media) {
    // A media body is held apart, and not shown byte by byte.
    FeedMediaBody(client);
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
  while (!client.forward && !client.drain && !client.media && client.connection->IsOpen()) {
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

bool ProxyEngine::TakeMediaPost(Client& client, const CompletionResult& completion) {
  const EngineConfig& config = client.settings->config;
  if (config.route->Name() != "x-v2") return false;
  const bool whole = completion.state == Completion::Complete;
  const std::size_t headerEnd = client.completion.HeaderEnd();
  if (!whole && completion.state != Completion::Incomplete &&
      !(completion.state == Completion::TooLarge && headerEnd <= kMaxHeaderBlock)) {
    return false;
  }
  std::optional<MediaPostHead> head =
      ReadMediaPostHead(std::string_view(client.RecvBuffer).substr(0, headerEnd));
  if (!head) return false;
  // A statuses/update small enough for the usual road takes it, unless its
  // body holds a file.
  if (!head->withMedia && completion.state != Completion::TooLarge) {
    if (!whole) return false;
    const MemoryBytes body(
        std::string_view(client.RecvBuffer).substr(headerEnd, head->contentLength));
    const auto parts = ReadMultipartParts(head->contentType, body);
    if (!parts || std::none_of(parts->begin(), parts->end(), [](const MultipartPart& part) {
          return part.filename.has_value();
        })) {
      return false;
    }
  }
  if (!client.authorized && !JudgeHeaderBlock(client, completion)) return true;
  if (head->contentLength > kMaxMediaForm) {
    // Refused at its head: none of the body is read.
    client.RecvBuffer.clear();
    Report(Outcome::Refused, "a media post of " + std::to_string(head->contentLength) +
                                 " bytes, more than X takes; answered 413");
    SendLocalReply(&client, LocalReply::TooLarge);
    CloseClient(client);
    return true;
  }
  const bool sendContinue = client.completion.ExpectsContinue() &&
                            client.RecvBuffer.size() == headerEnd &&
                            !IsHttp10Request(client.RecvBuffer);
  client.RecvBuffer.erase(0, headerEnd);
  client.media = std::make_unique<Client::MediaPost>();
  client.media->body = std::make_shared<MediaBody>(head->contentLength);
  client.media->head = std::move(*head);
  if (sendContinue) SendToClient(&client, kContinueReply);
  FeedMediaBody(client);
  return true;
}

void ProxyEngine::FeedMediaBody(Client& client) {
  Client::MediaPost& media = *client.media;
  if (!media.job) {
    const std::uint64_t left = media.head.contentLength - media.body->Size();
    const std::string_view piece = std::string_view(client.RecvBuffer)
                                       .substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      left, client.RecvBuffer.size())));
    const Status held = media.body->Append(piece);
    if (!held) {
      client.RecvBuffer.clear();
      client.media.reset();
      Report(Outcome::BadGateway, held.error());
      SendLocalReply(&client, LocalReply::BadGateway);
      CloseClient(client);
      return;
    }
  }
  // What follows the body is never read: the connection ends with the reply.
  client.RecvBuffer.clear();
  if (client.RecvBuffer.capacity() > 2 * LocalConnection::kReadPerEvent) {
    client.RecvBuffer.shrink_to_fit();
  }
  if (!media.job && media.body->Size() == media.head.contentLength) {
    StartMediaJob(client);
  } else if (!media.job && client.connection->ReadClosed()) {
    CloseClient(client);
  }
}

void ProxyEngine::StartMediaJob(Client& client) {
  Client::MediaPost& media = *client.media;
  client.deadline->Stop();
  const EngineConfig& config = client.settings->config;
  const auto parts = ReadMultipartParts(media.head.contentType, *media.body);
  if (!parts) {
    client.media.reset();
    Report(Outcome::Refused, RefusalReason(LocalReply::BadRequest));
    SendLocalReply(&client, LocalReply::BadRequest);
    CloseClient(client);
    return;
  }
  MediaForm form = ReadMediaForm(*parts, *media.body);
  // Fields of the query the body does not name, as the old API read them.
  for (FormField& field : ReadUrlEncodedForm(media.head.query).fields) {
    if (std::none_of(form.fields.begin(), form.fields.end(),
                     [&field](const FormField& known) { return known.name == field.name; })) {
      form.fields.push_back(std::move(field));
    }
  }
  const std::size_t files = form.files.size();
  const Credentials credentials = CredentialsOf(config, client.authorized->account());
  const std::string account = AccountShown(config, client.authorized->account());
  MediaKeys keys{std::string(credentials.ConsumerKey), std::string(credentials.ConsumerSecret),
                 std::string(credentials.AccessToken), std::string(credentials.AccessTokenSecret)};
  // The account's id, as an X access token carries it before its '-'.
  std::string userId = keys.token.substr(0, keys.token.find('-'));
  if (userId.size() == keys.token.size() || userId.empty() ||
      !std::all_of(userId.begin(), userId.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    userId.clear();
  }
  MediaPlan plan(std::move(form), media.head.xml, media.head.path, std::move(userId));
  Report(Outcome::Accepted, config.api.Text() + " (x-v2, a post with " + std::to_string(files) +
                                (files == 1 ? " file" : " files") + ", " +
                                std::to_string(media.body->Size()) + " bytes" +
                                (media.body->Spooled() ? " spooled" : "") + ")" +
                                (account.empty() ? "" : " as " + account));
  const Clock clock = config_.clock;
  media.job = std::make_shared<MediaJob>(*this, *config_.time, config.api, std::move(keys),
                                         [clock] { return clock().unixMilliseconds / 1000; });
  const QPointer<LocalConnection> guard = client.connection;
  media.job->Start(media.body, std::move(plan),
                   [this, guard](std::string reply, std::string note, bool posted) {
                     if (!guard) return;
                     const auto found = clients_.find(guard.data());
                     if (found == clients_.end()) return;
                     Client& owner = *found->second;
                     Report(posted ? Outcome::Translated : Outcome::Refused, "x-v2 media: " + note);
                     SendToClient(&owner, reply);
                     CloseClient(owner);
                     // The body, and its file, go with the exchange.
                     owner.media.reset();
                     EmitDrainedIfIdle();
                   });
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
  if (client.forward || (client.media && client.media->job) || !client.connection->IsOpen()) {
    return;
  }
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

void ProxyEngine::AnswerLocally(Client& client, const Rewrite& rewrite) {
  // Nothing was signed: the lines hold no signature to mask.
  for (const std::string& line : rewrite.shownLines) emit twitterSendLine(Bytes(line));
  for (LocalReply reply : rewrite.replies) SendLocalReply(&client, reply);
  if (!rewrite.answer.empty()) SendToClient(&client, rewrite.answer);
  emit bodyShown(Bytes(rewrite.RequestBody));
  CountRefusals(client, rewrite);
  if (!rewrite.answer.empty()) Report(Outcome::AnsweredHere, rewrite.answerNote);
  if (rewrite.outcome == RewriteOutcome::AnswerAndClose) CloseClient(client);
}

void ProxyEngine::QueueForClient(Client* client, std::string_view text) {
  if (!client || !client->connection->IsOpen()) return;
  // The client's time to take them runs from when bytes begin to wait.
  if (client->connection->PendingBytes() == 0) client->lastSend = config_.time->Now();
  client->connection->Write(text);
  if (!client->sendArmed && !text.empty()) {
    client->sendArmed = true;
    client->sendDeadline->Start(config_.limits.clientSend);
  }
  emit twitterReceived(Bytes(text));
}

void ProxyEngine::SendToClient(Client* client, std::string_view text) {
  QueueForClient(client, text);
  if (client) client->connection->SendQueued();
}

void ProxyEngine::SendLocalReply(Client* client, LocalReply reply) {
  SendReplyTexts(client, LocalReplyTexts(reply));
}

void ProxyEngine::SendReplyTexts(Client* client, const std::vector<std::string>& texts) {
  // The texts leave together, in one send.
  for (const std::string& text : texts) QueueForClient(client, text);
  if (client) client->connection->SendQueued();
}

bool ProxyEngine::RefuseOutsider(Client& client) {
  // Judged at accept, by the settings in force then: no request has begun.
  if (current_->config.allow.Allows(client.address)) return false;
  // Answered before a byte of it is read; what it sends meanwhile is dropped
  // unread while the connection closes.
  if (outsiderNotices_.Due(client.address, config_.time->Now())) {
    Report(Outcome::NotAllowed, AddressText(client.address));
  }
  SendReplyTexts(&client, ForbiddenReplyTexts());
  CloseClient(client);
  return true;
}

bool ProxyEngine::RefuseHeldBack(Client& client) {
  const std::optional<std::chrono::seconds> wait =
      guesses_.HeldBack(client.address, config_.time->Now());
  if (!wait) return false;
  Report(Outcome::Refused, "too many wrong credentials from " + AddressText(client.address) +
                               ", credential not checked; held back " +
                               std::to_string(wait->count()) + " s more (429)");
  SendReplyTexts(&client, TooManyRequestsReplyTexts(*wait));
  CloseClient(client);
  return true;
}

void ProxyEngine::CountRefusals(const Client& client, const Rewrite& rewrite) {
  const std::string from = " from " + AddressText(client.address);
  for (LocalReply reply : rewrite.replies) {
    Report(Outcome::Refused, std::string(RefusalReason(reply)) + from);
    // A request without a credential is a client waiting for the challenge
    // (RFC 9110 section 11.6.1), not a guess.
    if (reply != LocalReply::WrongCredential) continue;
    if (const auto hold = guesses_.WrongCredential(client.address, config_.time->Now())) {
      Report(Outcome::GuessHold, "wrong credentials from " + AddressText(client.address) +
                                     "; its requests get 429 for the next " +
                                     std::to_string(hold->count()) + " s");
    }
  }
}

// ---- API side -----------------------------------------------------------------

ProxyEngine::Forward& ProxyEngine::NewForward(std::shared_ptr<const Snapshot> settings) {
  auto owned = std::make_unique<Forward>();
  Forward& forward = *owned;
  forwards_.emplace(&forward, std::move(owned));
  forward.settings = std::move(settings);
  forward.origin = forward.settings->config.api;
  forward.connectTimer = config_.time->MakeAlarm([this, &forward] {
    FinishForward(forward, Ending::ConnectionError, kTwitterError,
                  "no connection within " + Seconds(config_.limits.connect));
  });
  forward.replyTimer = config_.time->MakeAlarm([this, &forward] {
    const std::string silence = "silent for " + Seconds(config_.limits.replyIdle);
    FinishForward(forward, forward.relayed == 0 ? Ending::GatewayTimeout : Ending::CutShort,
                  kTwitterError, silence);
  });
  return forward;
}

void ProxyEngine::CallApi(const ApiCall& call, std::function<void(ApiResult)> done) {
  const EngineConfig& config = current_->config;
  const Credentials credentials{"myAppli", config.ConsumerKey, config.ConsumerSecret,
                                config.AccessToken, config.AccessTokenSecret};
  BuiltCall built = BuildApiCall(call, credentials, signer_,
                                 SigningOptions{config.signatureMethod, config.realm});
  if (config.trace && !built.baseString.empty()) Report(Outcome::Trace, built.baseString);
  Forward& forward = NewForward(current_);
  forward.origin = call.url.origin;
  forward.done = std::move(done);
  forward.gather = true;
  forward.request.outcome = RewriteOutcome::Forward;
  forward.request.upstream.push_back(std::move(built.bytes));
  // Connected from the event loop, so done never runs inside this call.
  QMetaObject::invokeMethod(
      this, [this, &forward] { ConnectFresh(forward); }, Qt::QueuedConnection);
}

void ProxyEngine::ForwardRequest(Client& client, const Authorized& authorized, Rewrite request,
                                 std::shared_ptr<const Snapshot> settings) {
  Forward& forward = NewForward(std::move(settings));
  const EngineConfig& config = forward.settings->config;
  forward.account = AccountShown(config, authorized.account());
  forward.client = &client;
  forward.request = std::move(request);
  forward.framer = ResponseFramer(forward.request.kind);
  forward.gather = config.route->ProcessHeader(forward.request) == ReplyMode::Gather;
  // A gathered reply is the route's own, framed by Content-Length.
  forward.http10Client = client.http10 && !forward.gather;
  if (forward.http10Client) forward.framer.SetBodySink(&forward.decoded);
  client.forward = &forward;
  client.deadline->Stop();

  // Without API_URL every forward gets a fresh connection, and one the API
  // server left open is never reused.
  if (QTcpSocket* kept = config.keepAlive ? pool_->Take() : nullptr) {
    forward.reused = true;
    forward.TwitterSocket = kept;
    WatchTwitterSocket(forward);
    // Sent from the event loop, as on a fresh connection: an end of the
    // forward must not come from inside the client's read handler.
    QMetaObject::invokeMethod(
        this, [this, &forward] { TwitterSocketConnect(forward); }, Qt::QueuedConnection);
    return;
  }
  ConnectFresh(forward);
}

void ProxyEngine::ConnectFresh(Forward& forward) {
  const EngineConfig& config = forward.settings->config;
  // A plain API gets a plain socket: a TLS one costs more to make.
  const ApiOrigin& origin = forward.origin;
  QTcpSocket* socket = nullptr;
  if (origin.https) {
    auto* tls = new QSslSocket(this);
    tls->setSslConfiguration(forward.settings->tls);
    socket = tls;
  } else {
    socket = new QTcpSocket(this);
  }
  forward.TwitterSocket = socket;
  // Bounded, so that Qt too stops reading while the engine does (back-pressure).
  socket->setReadBufferSize(kApiReadBuffer);
  socket->setProxy(QNetworkProxy::NoProxy);  // the proxy's own HTTP_PROXY, or none
  WatchTwitterSocket(forward);
  forward.connectTimer->Start(config_.limits.connect);

  const QString apiHost = QString::fromStdString(origin.ConnectHost());
  if (config.httpProxy) {
    socket->connectToHost(QString::fromStdString(config.httpProxy->host), config.httpProxy->port);
  } else if (origin.https) {
    static_cast<QSslSocket*>(socket)->connectToHostEncrypted(apiHost, origin.port);
  } else {
    socket->connectToHost(apiHost, origin.port);
  }
}

void ProxyEngine::WatchTwitterSocket(Forward& forward) {
  QTcpSocket* socket = forward.TwitterSocket;
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
    connect(tls, &QSslSocket::encrypted, this, [this, &forward] { TwitterSocketConnect(forward); });
    connect(tls, &QSslSocket::sslErrors, this, [&forward](const QList<QSslError>& errors) {
      for (const QSslError& error : errors) {
        if (!forward.tlsErrors.isEmpty()) forward.tlsErrors += QStringLiteral("; ");
        forward.tlsErrors += error.errorString();
        forward.untrustedChain = forward.untrustedChain || IsUntrustedChain(error.error());
      }
    });
  }
  connect(socket, &QTcpSocket::connected, this,
          [this, &forward] { TwitterSocketTcpConnected(forward); });
  connect(socket, &QTcpSocket::readyRead, this, [this, &forward] { TwitterSocketRead(forward); });
  const auto noteWritten = [&forward] {
    if (forward.state == Forward::State::ReadingReply && forward.TwitterSocket &&
        NothingLeftToWrite(*forward.TwitterSocket)) {
      forward.wholeRequestOut = true;
    }
  };
  connect(socket, &QTcpSocket::bytesWritten, this, noteWritten);
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
    connect(tls, &QSslSocket::encryptedBytesWritten, this, noteWritten);
  }
  connect(socket, &QTcpSocket::disconnected, this,
          [this, &forward] { TwitterSocketDisconnect(forward); });
  connect(
      socket, &QTcpSocket::errorOccurred, this,
      [this, &forward](QAbstractSocket::SocketError error) { TwitterSocketError(forward, error); });
}

bool ProxyEngine::ResendOnFreshConnection(Forward& forward, std::string_view reason) {
  if (!forward.reused || forward.resent || forward.headRelayed || forward.relayed > 0) return false;
  // A server that has begun its reply has the request, whatever reached the kernel.
  const EndedExchange ended{FirstLine(forward.request.upstream.front()),
                            forward.wholeRequestOut || forward.received > 0};
  if (forward.sent && !MayResend(ended)) return false;
  forward.resent = true;
  forward.reused = false;
  QTcpSocket* const stale = std::exchange(forward.TwitterSocket, nullptr);
  stale->disconnect(this);
  stale->abort();
  stale->deleteLater();
  forward.replyTimer->Stop();
  forward.state = Forward::State::Connecting;
  forward.framer = ResponseFramer(forward.request.kind);
  if (forward.http10Client) forward.framer.SetBodySink(&forward.decoded);
  forward.tlsErrors.clear();
  forward.untrustedChain = false;
  forward.replyStart.clear();
  // What came of the reply on the old connection is not this one's.
  forward.received = 0;
  forward.head.clear();
  forward.wholeReply.clear();
  forward.persistent = false;
  forward.bytesAfterReply = false;
  forward.wholeRequestOut = false;
  if (forward.sent) Report(Outcome::Resent, reason);
  ConnectFresh(forward);
  return true;
}

void ProxyEngine::TwitterSocketTcpConnected(Forward& forward) {
  if (forward.state != Forward::State::Connecting) return;
  forward.TwitterSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  const EngineConfig& config = forward.settings->config;
  if (config.httpProxy) {
    // A tunnel to the API through the user's proxy (RFC 9110 section 9.3.6).
    const std::string authority = forward.origin.host + ":" + std::to_string(forward.origin.port);
    const std::string connectRequest =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    forward.state = Forward::State::ProxyTunnel;
    forward.TwitterSocket->write(connectRequest.data(), qint64(connectRequest.size()));
  } else if (forward.origin.https) {
    forward.state = Forward::State::TlsHandshake;  // encrypted() follows
  } else {
    TwitterSocketConnect(forward);
  }
}

void ProxyEngine::ReadTunnelReply(Forward& forward, std::string_view piece) {
  const std::size_t taken = forward.tunnel.Feed(piece);
  forward.tunnelBytes += taken;
  if (forward.tunnelStatus.empty()) forward.tunnelStatus = Printable(FirstLine(piece));
  if (forward.tunnel.state() == ResponseFramer::State::Complete) {
    const int status = forward.tunnel.status();
    if (status < 200 || status > 299) {
      FinishForward(forward, Ending::ConnectionError, kTwitterError,
                    "the HTTP proxy refused the tunnel: " + forward.tunnelStatus);
      return;
    }
    const ApiOrigin& api = forward.origin;
    if (api.https) {
      forward.state = Forward::State::TlsHandshake;
      auto* tls = static_cast<QSslSocket*>(forward.TwitterSocket);
      tls->setPeerVerifyName(QString::fromStdString(api.ConnectHost()));
      tls->startClientEncryption();
    } else {
      TwitterSocketConnect(forward);
    }
    return;
  }
  if (forward.tunnel.state() == ResponseFramer::State::Unframed ||
      forward.tunnelBytes > kMaxTunnelReply) {
    FinishForward(forward, Ending::ConnectionError, kTwitterError,
                  "the HTTP proxy's answer to CONNECT is unreadable");
  }
}

void ProxyEngine::TwitterSocketConnect(Forward& forward) {
  if (forward.state == Forward::State::Done || forward.state == Forward::State::ReadingReply) {
    return;
  }
  // The server may have closed the kept connection since it left the pool:
  // nothing is sent yet, so a fresh one carries the request.
  if (forward.reused && !forward.sent && ClosedWhileIdle(*forward.TwitterSocket)) {
    ResendOnFreshConnection(forward, "the kept-alive connection closed before sending");
    return;
  }
  forward.connectTimer->Stop();
  forward.state = Forward::State::ReadingReply;
  forward.replyTimer->Start(config_.limits.replyIdle);

  // The request leaves first, in one write flushed now (a buffered socket
  // would send on the next turn of the event loop, and with TCP_NODELAY each
  // text would be a segment of its own); the label, the log and the report
  // follow while the API server reads it.
  std::size_t sent = 0;
  for (const std::string& text : forward.request.upstream) sent += text.size();
  QByteArray request;
  request.reserve(static_cast<qsizetype>(sent));
  for (const std::string& text : forward.request.upstream) {
    request.append(text.data(), static_cast<qsizetype>(text.size()));
  }
  forward.TwitterSocket->write(request);
  forward.TwitterSocket->flush();
  // A send that failed at once has ended the forward from inside flush().
  if (forward.state == Forward::State::Done || forward.state == Forward::State::Connecting) return;
  if (NothingLeftToWrite(*forward.TwitterSocket)) forward.wholeRequestOut = true;
  // A request sent once more shows the captions of one exchange.
  if (!std::exchange(forward.sent, true)) emit twitterStatus(kTwitterConnected);
  // Written whole within this handler: exchanges forwarded at the same time
  // each leave the log whole, the last one's texts. A call of the proxy's own
  // is no client's request: the log keeps the last one.
  if (!forward.done) {
    bool logged = false;
    // An account of its own is named before the request it signed.
    std::vector<std::string> texts;
    if (!forward.account.empty()) texts.push_back(forward.account + "\r\n");
    const bool plaintext = forward.settings->config.signatureMethod == SignatureMethod::Plaintext;
    if (texts.empty() && !plaintext) {
      logged = sendLog_.Replace(forward.request.upstream);
    } else {
      for (const std::string& text : forward.request.upstream) {
        texts.push_back(plaintext ? MaskOAuthSignature(text) : text);
      }
      logged = sendLog_.Replace(texts);
    }
    if (!logged) Report(Outcome::SendLogUnavailable);
  }
  Report(Outcome::Forwarded,
         std::to_string(sent) + " bytes sent to " +
             (forward.done ? forward.origin.Text() : Text(AddressOfApi(forward.settings->config))));
}

void ProxyEngine::TwitterSocketRead(Forward& forward) {
  if (forward.state == Forward::State::Done || forward.paused) return;
  const QByteArray bytes = forward.TwitterSocket->readAll();
  if (bytes.isEmpty()) return;
  const std::string_view piece(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  switch (forward.state) {
    case Forward::State::ProxyTunnel:
      ReadTunnelReply(forward, piece);
      return;
    case Forward::State::ReadingReply:
      ReadReply(forward, piece);
      return;
    default:
      return;  // nothing is owed before the request is sent
  }
}

void ProxyEngine::ReadReply(Forward& forward, std::string_view piece) {
  forward.replyTimer->Start(config_.limits.replyIdle);
  if (forward.received == 0) {
    Report(Outcome::UpstreamStatus, Printable(FirstLine(piece)));
    forward.replyStart = piece.substr(0, 2);
  }
  forward.received += static_cast<qint64>(piece.size());
  // Bytes after the reply's end are not part of this exchange.
  forward.decoded.clear();
  const std::size_t taken = forward.framer.Feed(piece);
  if (taken < piece.size()) forward.bytesAfterReply = true;
  std::string_view reply = piece.substr(0, taken);
  if (forward.framer.state() == ResponseFramer::State::Unframed) {
    // Nothing of it is relayed past the point where it stopped making sense:
    // a client could read the rest as a reply of its own.
    FinishForward(
        forward, Ending::Unreadable, kTwitterError,
        forward.relayed > 0
            ? "framing broken after " + std::to_string(forward.relayed) + " bytes relayed"
            : "the reply cannot be framed" +
                  PlainSchemeHint(forward.origin, forward.settings->config.httpProxy.has_value(),
                                  forward.replyStart, false));
    return;
  }
  const bool complete = forward.framer.state() == ResponseFramer::State::Complete;
  std::string whole;
  if (!forward.gather && !forward.headRelayed) {
    forward.head.append(reply);
    if (forward.framer.state() == ResponseFramer::State::Head) return;
    forward.headRelayed = true;
    const std::string received = std::exchange(forward.head, {});
    const std::size_t headLength = static_cast<std::size_t>(forward.framer.headLength());
    std::string head = received.substr(0, headLength);
    if (forward.http10Client) head = WithoutInterimReplies(head);
    std::string rest = received.substr(headLength);
    if (forward.framer.contentLengthIgnored()) head = WithoutContentLength(head);
    if (forward.settings->config.keepAlive) {
      // The client's connection ends with this reply: its hop-by-hop fields
      // become Connection: close, and the server's say whether ours is kept.
      if (const std::optional<ReplyHead> read = ReadReplyHead(head)) {
        forward.persistent = read->persistent;
        head = read->forClient + head.substr(read->length);
      }
    }
    forward.unchunk = forward.http10Client && forward.framer.chunked();
    if (forward.unchunk) {
      head = UnchunkedHead(head);
      rest = forward.decoded;
    } else if (forward.http10Client) {
      forward.framer.SetBodySink(nullptr);  // the body goes on as it comes
    }
    whole = head + rest;
    reply = whole;
  } else if (forward.unchunk) {
    reply = forward.decoded;
  }
  if (forward.gather) {
    forward.wholeReply.append(reply);
    if (forward.wholeReply.size() > kMaxGatheredReply) {
      FinishForward(forward, Ending::CutShort, kTwitterError, "a reply too long for a post");
      return;
    }
    if (complete && forward.settings->config.keepAlive) {
      const std::optional<ReplyHead> head = ReadReplyHead(forward.wholeReply);
      forward.persistent = head && head->persistent;
    }
  } else if (forward.client) {
    // A piece of chunk sizes alone has nothing for an HTTP/1.0 client.
    if (!reply.empty() || !forward.unchunk) SendToClient(forward.client, reply);
    forward.relayed += static_cast<qint64>(reply.size());
    if (forward.client->connection->PendingBytes() > kMaxHeldForClient &&
        forward.framer.state() != ResponseFramer::State::Complete) {
      // The silence that follows is the proxy's own, not the API server's.
      forward.paused = true;
      forward.replyTimer->Stop();
    }
    // The whole reply is out: the client's connection ends now, before the
    // label and the report, as the client may be waiting for its end.
    if (complete) CloseClient(*forward.client);
  } else if (!forward.dropReported) {
    forward.dropReported = true;
    Report(Outcome::ClientLeft);
  }
  if (complete) {
    FinishForward(forward, Ending::Relayed, kTwitterWaiting);
  } else if (!forward.client && !forward.gather) {
    // Nobody takes the rest: the connection ends here rather than carry it.
    FinishForward(forward, Ending::ClientGone, kTwitterWaiting, "the client left");
  }
}

void ProxyEngine::SendTranslatedReply(Forward& forward) {
  FinalReply final = forward.settings->config.route->Finalize(forward.request, forward.wholeReply);
  if (!final.reply) {
    Report(Outcome::BadGateway, final.detail);
    SendLocalReply(forward.client, LocalReply::BadGateway);
    return;
  }
  Report(Outcome::Translated, final.detail);
  if (!forward.client && !forward.dropReported) {
    forward.dropReported = true;
    Report(Outcome::ClientLeft);
  }
  SendToClient(forward.client, *final.reply);
  forward.relayed += static_cast<qint64>(final.reply->size());
}

void ProxyEngine::ResumeReply(Forward& forward) {
  forward.paused = false;
  forward.replyTimer->Start(config_.limits.replyIdle);
  // What Qt read ahead before it stopped brings no readyRead of its own.
  TwitterSocketRead(forward);
  if (forward.state != Forward::State::Done && !forward.paused && forward.apiClosed) {
    TwitterSocketDisconnect(forward);
  }
}

void ProxyEngine::TwitterSocketDisconnect(Forward& forward) {
  if (forward.state == Forward::State::Done) return;
  if (forward.paused && forward.TwitterSocket->bytesAvailable() > 0) {
    forward.apiClosed = true;  // the rest of the reply is read when the client has room
    return;
  }
  if (forward.TwitterSocket->bytesAvailable() > 0) TwitterSocketRead(forward);
  if (forward.state == Forward::State::Done) return;
  if (ResendOnFreshConnection(forward, "the kept-alive connection closed before a reply")) return;
  if (forward.reused && forward.sent && forward.received == 0) {
    FinishForward(forward, Ending::MaybeApplied, kTwitterWaiting,
                  std::string(RequestMethod(FirstLine(forward.request.upstream.front()))) +
                      " on a kept-alive connection, which the server closed");
    return;
  }
  if (forward.state != Forward::State::ReadingReply || forward.received == 0) {
    // Closed before answering: the client still gets an answer.
    FinishForward(forward, Ending::ConnectionError, kTwitterWaiting,
                  forward.sent ? "API server closed the connection without a reply" +
                                     PlainSchemeHint(forward.origin,
                                                     forward.settings->config.httpProxy.has_value(),
                                                     forward.replyStart, true)
                               : std::string("API server closed the connection"));
    return;
  }
  // A reply framed by the close ends here; one framed otherwise was cut short.
  if (forward.framer.FeedEnd()) {
    FinishForward(forward, Ending::Relayed, kTwitterWaiting);
  } else {
    FinishForward(
        forward, Ending::CutShort, kTwitterWaiting,
        "API server closed mid-reply" +
            PlainSchemeHint(forward.origin, forward.settings->config.httpProxy.has_value(),
                            forward.replyStart, false));
  }
}

void ProxyEngine::TwitterSocketError(Forward& forward, QAbstractSocket::SocketError error) {
  if (forward.state == Forward::State::Done) return;
  // Qt reports the API server's ordinary close as this error just before
  // disconnected(); TwitterSocketDisconnect decides whether it was a failure.
  if (error == QAbstractSocket::RemoteHostClosedError &&
      forward.TwitterSocket->state() != QAbstractSocket::UnconnectedState) {
    return;
  }
  std::string reason = Text(forward.TwitterSocket->errorString());
  if (!forward.tlsErrors.isEmpty()) reason += " (TLS: " + Text(forward.tlsErrors) + ")";
  if (forward.untrustedChain) reason += "; add its CA with CA_FILE";
  reason += PlainSchemeHint(forward.origin, forward.settings->config.httpProxy.has_value(),
                            forward.replyStart, false);
  if (error == QAbstractSocket::SslHandshakeFailedError && forward.tlsErrors.isEmpty()) {
    reason += HttpHint(reason);
  }
  if (ResendOnFreshConnection(forward,
                              "the kept-alive connection failed before a reply: " + reason)) {
    return;
  }
  if (forward.state == Forward::State::ReadingReply && forward.received > 0) {
    FinishForward(forward, Ending::CutShort, kTwitterError, reason);
  } else if (forward.reused && forward.sent) {
    FinishForward(forward, Ending::MaybeApplied, kTwitterError,
                  std::string(RequestMethod(FirstLine(forward.request.upstream.front()))) +
                      " on a kept-alive connection: " + reason);
  } else {
    FinishForward(forward, Ending::ConnectionError, kTwitterError, reason);
  }
}

void ProxyEngine::FinishForward(Forward& forward, Ending ending, const QString& caption,
                                std::string_view reason) {
  if (forward.state == Forward::State::Done) return;
  forward.state = Forward::State::Done;
  if (std::exchange(forward.orphaned, false)) --orphans_;
  forward.connectTimer->Stop();
  forward.replyTimer->Stop();
  // Silenced now, closed once the client has its answer: the client's wait
  // ends with its own connection, not with the API's.
  QTcpSocket* const socket = std::exchange(forward.TwitterSocket, nullptr);
  if (socket) socket->disconnect(this);
  if (forward.done) {
    if (socket) {
      socket->abort();
      socket->deleteLater();
    }
    FinishCall(forward, ending, reason);
    return;
  }
  emit twitterStatus(caption);

  Client* client = forward.client;
  const bool translating = forward.gather;
  bool keepClient = false;
  switch (ending) {
    case Ending::Relayed:
      if (translating) {
        SendTranslatedReply(forward);
      } else {
        Report(Outcome::Relayed, std::to_string(forward.relayed));
      }
      break;
    case Ending::ConnectionError:
      // A request that never left leaves the log empty.
      if (!forward.sent) sendLog_.Replace({});
      Report(Outcome::ConnectionError, reason);
      SendLocalReply(client, LocalReply::ConnectionError);
      keepClient = true;
      break;
    case Ending::GatewayTimeout:
      Report(Outcome::GatewayTimeout, reason);
      SendLocalReply(client, LocalReply::GatewayTimeout);
      keepClient = true;
      break;
    case Ending::MaybeApplied:
      Report(Outcome::MaybeApplied, reason);
      SendLocalReply(client, LocalReply::MaybeApplied);
      keepClient = true;
      break;
    case Ending::ClientGone:
      if (!forward.dropReported) {
        forward.dropReported = true;
        Report(Outcome::ClientLeft);
      }
      break;
    case Ending::Unreadable:
      if (forward.relayed == 0) {
        // The client has had nothing yet: it gets an answer of its own.
        Report(Outcome::BadGateway, reason);
        SendLocalReply(client, LocalReply::BadGateway);
      } else {
        Report(Outcome::Unreadable, reason);
      }
      break;
    case Ending::CutShort:
      if (translating || forward.relayed == 0) {
        // Nothing was relayed yet: the client gets an answer of its own.
        Report(Outcome::BadGateway, reason);
        SendLocalReply(client, LocalReply::BadGateway);
      } else {
        Report(Outcome::CutShort, reason);
      }
      break;
  }
  // A gathered reply ends the connection with its exchange.
  if (translating) keepClient = false;

  if (client) {
    client->forward = nullptr;
    // The exchange ends with the reply; after a local reply the client may
    // send another request, unless it has finished sending.
    if (keepClient && !client->connection->ReadClosed()) {
      ResumeIntakeLater(client->connection);
    } else {
      CloseClient(*client);
    }
  }
  // Connections made under settings a reload has replaced are not kept.
  const bool current = forward.settings == current_;
  const bool reuse =
      socket && current && forward.settings->config.keepAlive && ending == Ending::Relayed &&
      MayReuseConnection({forward.framer.state(), forward.persistent, forward.bytesAfterReply}) &&
      socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0;
  // The server's newest session ticket lets the next new connection resume
  // the session (RFC 8446 section 2.2) instead of verifying the certificate
  // again; tickets come only from connections whose handshake was verified.
  if (auto* tls = qobject_cast<QSslSocket*>(socket); tls && current && ending == Ending::Relayed) {
    const QByteArray ticket = tls->sslConfiguration().sessionTicket();
    if (!ticket.isEmpty() && ticket != current_->tls.sessionTicket()) {
      current_->tls.setSessionTicket(ticket);
    }
  }
  if (reuse) {
    pool_->Put(socket);
  } else if (socket) {
    socket->abort();
    socket->deleteLater();
    DescriptorFreed();
  }
  // Deleted from the event loop: a handler of this forward may still be on the stack.
  const auto found = forwards_.find(&forward);
  if (found != forwards_.end()) {
    std::shared_ptr<Forward> done(std::move(found->second));
    forwards_.erase(found);
    QMetaObject::invokeMethod(
        this, [done] {}, Qt::QueuedConnection);
  }
  EmitDrainedIfIdle();
}

void ProxyEngine::FinishCall(Forward& forward, Ending ending, std::string_view reason) {
  ApiResult result;
  if (ending == Ending::Relayed) {
    result.reply = ParseReply(forward.wholeReply, RequestKind::Ordinary);
    if (!result.reply) result.failure = "the reply cannot be read";
  } else if (ending == Ending::Unreadable) {
    result.failure = "unreadable reply: " + std::string(reason);
  } else {
    result.failure = std::string(reason);
  }
  const auto found = forwards_.find(&forward);
  std::shared_ptr<Forward> owned(std::move(found->second));
  forwards_.erase(found);
  QMetaObject::invokeMethod(
      this, [owned, result = std::move(result)]() mutable { owned->done(std::move(result)); },
      Qt::QueuedConnection);
  EmitDrainedIfIdle();
}

}  // namespace pellix::proxy
