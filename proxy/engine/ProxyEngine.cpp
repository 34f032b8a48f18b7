#include "proxy/engine/ProxyEngine.h"

#include <functional>
#include <utility>

#include "proxy/engine/LocalConnection.h"
#include "proxy/engine/LocalListener.h"
#include "proxy/engine/PeerAddress.h"
#include "proxy/engine/ProxyEngineClient.h"
#include "proxy/engine/SendLog.h"
#include "proxy/engine/TlsFront.h"
#include "proxy/engine/UpstreamPool.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pellix::proxy {

namespace {

using TimePoint = TimeSource::TimePoint;

const QString kServerConnected = QStringLiteral("connect");
const QString kServerWaiting = QStringLiteral("wait ... ");

std::string Seconds(std::chrono::milliseconds duration) {
  const auto tenths = duration.count() / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text.append(".").append(std::to_string(tenths % 10));
  return text.append(" s");
}

// Accepting tries again this often while descriptors are short, in case the
// one freed was not the engine's own.
constexpr std::chrono::seconds kShortageRetry{1};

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
  // The new keys may be another account's: asked anew. Calls still out
  // answer only the requests that wait for them.
  accountUsers_.clear();
  accountUserCalls_.clear();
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
    if (client->media && client->media->job) return true;
    // Its request goes out once the API has named the account.
    if (client->awaitingUser) return true;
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

std::size_t ProxyEngine::HeldTlsBytes() const {
  return tlsFront_ ? tlsFront_->HeldForEngine() + tlsFront_->HeldForClients() : 0;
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
  auto* connection = new LocalConnection(descriptor, *config_.time, this);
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
        if (client.forward || client.awaitingUser || !client.connection->IsOpen()) return;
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
  if (client.forward || client.awaitingUser || (client.media && client.media->job) ||
      !client.connection->IsOpen()) {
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

}  // namespace pellix::proxy
