#include "proxy/ProxyEngine.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <utility>

#include "common/UserPaths.h"
#include "oauth/ApiHost.h"

namespace pellix::proxy {

namespace {

const QString kServerConnected = QStringLiteral("connect");
const QString kServerWaiting = QStringLiteral("wait ... ");
const QString kTwitterConnected = QStringLiteral("Connect");
const QString kTwitterWaiting = QStringLiteral("wait ...");
const QString kTwitterError = QStringLiteral("Error");

// The local client's socket keeps at most this much unread text, so a client
// that keeps sending while its request is out to the API server is held back
// by TCP flow control instead of filling memory.
constexpr qint64 kClientReadBufferSize = 64 * 1024;

// The OS gives up on an unanswered connect only after minutes; the client
// deserves its 501 sooner.
constexpr std::chrono::seconds kConnectTimeout{30};

// At most this much of the API server's status line goes to the log.
constexpr qsizetype kStatusLineShown = 200;

QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Control bytes would break the one-line-per-outcome log.
QString Printable(const QByteArray& text) {
  QByteArray shown = text.left(kStatusLineShown);
  for (char& c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return QString::fromLatin1(shown);
}

QString RefusalReason(LocalReply reply) {
  switch (reply) {
    case LocalReply::MissingCredential:
      return QStringLiteral("no Basic credential (401)");
    case LocalReply::WrongCredential:
      return QStringLiteral("wrong credential (401)");
    case LocalReply::MethodNotAllowed:
      return QStringLiteral("not a POST request (405)");
    case LocalReply::LengthRequired:
      return QStringLiteral("chunked body without Content-Length (411)");
    case LocalReply::TooLarge:
      return QStringLiteral("request too large (413)");
    case LocalReply::ConnectionError:
      return QStringLiteral("connection error (501)");
  }
  return QStringLiteral("refused");
}

// The send log: holds the texts of the last request sent to the API server.
// It carries the signed request, so a newly created log is readable by its
// owner only.
class SendLog {
 public:
  // Empties the log (creating it when missing); false when it cannot be opened.
  bool Open(const std::string& path) {
    if (path.empty()) return false;
    EnsureParentFolder(path);
    file_.setFileName(QFile::decodeName(path.c_str()));
    return file_.open(QIODevice::WriteOnly | QIODevice::Truncate,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
  // Dropped when the log could not be opened.
  void Write(const std::string& text) {
    if (file_.isOpen()) file_.write(text.data(), static_cast<qint64>(text.size()));
  }

 private:
  QFile file_;  // closed on destruction
};

}  // namespace

// One local connection and the request it is carrying.
struct ProxyEngine::Exchange {
  QPointer<QTcpSocket> client;  // none once the client has left
  std::string RecvBuffer;       // text not yet part of a handled request
  CredentialMask mask;
  Rewrite request;          // RequestLines, RequestBody and the flags of the last request
  bool forwarding = false;  // a request is out to the API server; intake waits
  QPointer<QTcpSocket> UpstreamLink;
  bool UpstreamConnected = false;
  bool UpstreamFailed = false;
  qint64 relayedBytes = 0;
  bool dropReported = false;
};

ProxyEngine::ProxyEngine(EngineConfig config, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      signer_(config_.clock),
      ServerSocket(new QTcpServer(this)) {
  connect(ServerSocket, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = ServerSocket->nextPendingConnection()) {
      ServerSocketClientConnect(socket);
    }
  });
}

ProxyEngine::~ProxyEngine() {
  // Sockets closing during destruction must not call back into a half-gone engine.
  const QList<QAbstractSocket*> sockets = findChildren<QAbstractSocket*>();
  for (QAbstractSocket* socket : sockets) socket->disconnect(this);
  ServerSocket->disconnect(this);
  ServerSocket->close();
}

bool ProxyEngine::Listen(const QHostAddress& address, quint16 port, QString* error) {
  if (ServerSocket->listen(address, port)) return true;
  if (error) *error = ServerSocket->errorString();
  return false;
}

quint16 ProxyEngine::ServerPort() const {
  return ServerSocket->serverPort();
}

// ---- Clean stop -----------------------------------------------------------------

void ProxyEngine::StopListening() {
  stopping_ = true;
  ServerSocket->close();
}

bool ProxyEngine::Busy() const {
  if (forwardsUnderWay_ > 0) return true;
  for (auto it = exchanges_.cbegin(); it != exchanges_.cend(); ++it) {
    if (it.key()->bytesToWrite() > 0) return true;
  }
  return false;
}

void ProxyEngine::EmitDrainedIfIdle() {
  if (!stopping_ || drainedSaid_ || Busy()) return;
  drainedSaid_ = true;
  emit drained();
}

// ---- Local side ---------------------------------------------------------------

void ProxyEngine::ServerSocketClientConnect(QTcpSocket* socket) {
  socket->setReadBufferSize(kClientReadBufferSize);
  auto exchange = std::make_shared<Exchange>();
  exchange->client = socket;
  exchanges_.insert(socket, exchange);
  LocalClient = socket;

  connect(socket, &QTcpSocket::readyRead, this, [this, socket] { ServerSocketClientRead(socket); });
  connect(socket, &QTcpSocket::disconnected, this,
          [this, socket] { ServerSocketClientDisconnect(socket); });
  // Clean stop: a reply is done once its last bytes have left.
  connect(socket, &QTcpSocket::bytesWritten, this, [this] { EmitDrainedIfIdle(); });

  emit serverStatus(kServerConnected);
  emit clientConnected();
}

void ProxyEngine::ServerSocketClientDisconnect(QTcpSocket* socket) {
  socket->disconnect(this);
  socket->deleteLater();
  if (ExchangePtr exchange = exchanges_.take(socket)) {
    // A forward in flight still completes (sent and logged); its reply is dropped.
    exchange->client = nullptr;
  }
  if (LocalClient == socket) LocalClient = nullptr;
  // With several clients, the label waits only once the last one has gone.
  if (exchanges_.isEmpty()) emit serverStatus(kServerWaiting);
  EmitDrainedIfIdle();  // clean stop
}

void ProxyEngine::ServerSocketClientRead(QTcpSocket* socket) {
  const ExchangePtr exchange = exchanges_.value(socket);
  if (!exchange) return;
  // While a request is out to the API server, later text stays in the socket:
  // it starts the next request once this one is done.
  if (exchange->forwarding) return;
  if (socket->state() != QAbstractSocket::ConnectedState) return;  // closing after a refusal
  const QByteArray piece = socket->readAll();
  if (piece.isEmpty()) return;
  emit serverReceived(Bytes(exchange->mask.Mask(std::string_view(piece.data(), piece.size()))));
  exchange->RecvBuffer.append(piece.data(), static_cast<std::size_t>(piece.size()));
  HandleBuffered(exchange);
}

void ProxyEngine::HandleBuffered(const ExchangePtr& pointer) {
  Exchange& exchange = *pointer;
  while (!exchange.forwarding && exchange.client) {
    const CompletionResult completion = TestCompletion(exchange.RecvBuffer);
    switch (completion.state) {
      case Completion::Incomplete:
        return;
      case Completion::Complete: {
        // Taken off the buffer first: the request is handled exactly once.
        const std::string request = exchange.RecvBuffer.substr(0, completion.requestLength);
        exchange.RecvBuffer.erase(0, completion.requestLength);
        RewriteRequest(exchange, request);
        if (exchange.request.ForwardOk) ForwardRequest(pointer);
        break;
      }
      case Completion::LengthRequired:
      case Completion::TooLarge: {
        // The rest of this body is still on its way and cannot be told apart
        // from a next request, so the connection closes once the reply is out
        // (RFC 7230 section 3.3.3).
        const LocalReply reply = completion.state == Completion::TooLarge
                                     ? LocalReply::TooLarge
                                     : LocalReply::LengthRequired;
        exchange.RecvBuffer.clear();
        emit outcome(QStringLiteral("refused: ") + RefusalReason(reply));
        SendLocalReply(exchange.client, reply);
        exchange.client->disconnectFromHost();
        return;
      }
    }
  }
}

void ProxyEngine::RewriteRequest(Exchange& exchange, std::string_view request) {
  emit twitterSendCleared();
  const Credentials credentials{"myAppli", config_.ConsumerKey, config_.ConsumerSecret,
                                config_.AccessToken, config_.AccessTokenSecret};
  const SignFunction sign = [this, &credentials](std::string_view body, bool xml) {
    return signer_.SignRequest(credentials, body, xml);
  };
  exchange.request = pellix::proxy::RewriteRequest(request, config_.IdPassDigest, ApiHost, sign);
  const Rewrite& rewrite = exchange.request;

  for (const std::string& line : rewrite.shownLines) emit twitterSendLine(Bytes(line));
  for (LocalReply reply : rewrite.replies) SendLocalReply(exchange.client, reply);
  emit bodyShown(Bytes(rewrite.RequestBody));

  if (rewrite.ForwardOk) {
    emit outcome(QStringLiteral("accepted: credential matches; forwarding to %1:%2 (%3 form)")
                     .arg(config_.upstreamHost)
                     .arg(config_.upstreamPort)
                     .arg(rewrite.xml ? QStringLiteral(".xml") : QStringLiteral(".json")));
  } else if (rewrite.replies.empty()) {
    emit outcome(QStringLiteral("refused: request not forwarded"));
  } else {
    for (LocalReply reply : rewrite.replies) {
      emit outcome(QStringLiteral("refused: ") + RefusalReason(reply));
    }
  }
}

void ProxyEngine::SendToClient(QTcpSocket* connection, const std::string& text) {
  if (!connection || connection->state() != QAbstractSocket::ConnectedState) return;
  connection->write(text.data(), static_cast<qint64>(text.size()));
  emit twitterReceived(Bytes(text));
}

void ProxyEngine::SendLocalReply(QTcpSocket* connection, LocalReply reply) {
  for (const std::string& text : LocalReplyTexts(reply)) SendToClient(connection, text);
}

// ---- API side -----------------------------------------------------------------

void ProxyEngine::ForwardRequest(const ExchangePtr& exchange) {
  if (!exchange) return;
  exchange->UpstreamConnected = false;
  exchange->UpstreamFailed = false;
  exchange->relayedBytes = 0;
  exchange->dropReported = false;
  exchange->forwarding = true;
  ++forwardsUnderWay_;  // clean stop

  // Every forward gets a fresh connection; one the API server left open is
  // never reused.
  if (QTcpSocket* old = exchange->UpstreamLink) {
    old->disconnect(this);
    old->abort();
    old->deleteLater();
  }
  auto* socket = new QTcpSocket(this);
  exchange->UpstreamLink = socket;
  // Each handler holds the exchange, which outlives its client when the client
  // leaves during the forward.
  connect(socket, &QTcpSocket::connected, this,
          [this, exchange] { TwitterSocketConnect(*exchange); });
  connect(socket, &QTcpSocket::readyRead, this, [this, exchange] { TwitterSocketRead(*exchange); });
  connect(socket, &QTcpSocket::disconnected, this,
          [this, exchange] { TwitterSocketDisconnect(*exchange); });
  connect(socket, &QTcpSocket::errorOccurred, this,
          [this, exchange](QAbstractSocket::SocketError error) {
            TwitterSocketError(*exchange, error);
          });
  // Owned by the socket, so it goes with it.
  auto* connectTimer = new QTimer(socket);
  connectTimer->setSingleShot(true);
  connect(connectTimer, &QTimer::timeout, this, [this, exchange] {
    if (exchange->UpstreamConnected) return;
    emit twitterStatus(kTwitterError);
    UpstreamFailure(*exchange, QStringLiteral("connection timed out"));
  });
  connectTimer->start(kConnectTimeout);
  socket->connectToHost(config_.upstreamHost, config_.upstreamPort);

  // Emptied now, so a failed connection leaves it empty.
  SendLog log;
  if (!log.Open(config_.sendLogPath)) {
    emit outcome(QStringLiteral("send log cannot be opened; forwarding without it"));
  }
}

void ProxyEngine::TwitterSocketConnect(Exchange& exchange) {
  exchange.UpstreamConnected = true;
  emit twitterStatus(kTwitterConnected);
  QTcpSocket* link = exchange.UpstreamLink;
  if (!link) return;

  // Opened again and written within this one handler: exchanges forwarded at
  // the same time each leave the log whole, the last one's texts.
  SendLog log;
  log.Open(config_.sendLogPath);
  qint64 sent = 0;
  for (const std::string& text : UpstreamTexts(exchange.request)) {
    link->write(text.data(), static_cast<qint64>(text.size()));
    log.Write(text);
    sent += static_cast<qint64>(text.size());
  }
  link->flush();
  emit outcome(QStringLiteral("forwarded: %1 bytes sent to %2:%3")
                   .arg(sent)
                   .arg(config_.upstreamHost)
                   .arg(config_.upstreamPort));
}

void ProxyEngine::TwitterSocketRead(Exchange& exchange) {
  QTcpSocket* link = exchange.UpstreamLink;
  if (!link) return;
  const QByteArray piece = link->readAll();
  if (piece.isEmpty()) return;
  if (exchange.relayedBytes == 0) {
    const qsizetype end = piece.indexOf("\r\n");
    emit outcome(QStringLiteral("upstream: ") + Printable(end < 0 ? piece : piece.left(end)));
  }
  exchange.relayedBytes += piece.size();
  if (!exchange.client) {
    if (!exchange.dropReported) {
      exchange.dropReported = true;
      emit outcome(QStringLiteral("client has left; reply dropped"));
    }
    return;
  }
  SendToClient(exchange.client, piece.toStdString());
}

void ProxyEngine::TwitterSocketDisconnect(Exchange& exchange) {
  QTcpSocket* link = exchange.UpstreamLink;
  if (!link) return;
  if (link->bytesAvailable() > 0) TwitterSocketRead(exchange);
  exchange.UpstreamConnected = false;
  if (exchange.relayedBytes == 0) {
    // Closed before answering: the client still gets an answer.
    emit twitterStatus(kTwitterWaiting);
    UpstreamFailure(exchange, QStringLiteral("API server closed the connection without a reply"));
    return;
  }
  // The exchange ends with the API server's close; the client's connection
  // closes once its pending bytes are written.
  if (QTcpSocket* client = exchange.client) client->disconnectFromHost();
  emit twitterStatus(kTwitterWaiting);
  EndForward(exchange);
}

void ProxyEngine::TwitterSocketError(Exchange& exchange, QAbstractSocket::SocketError error) {
  QTcpSocket* link = exchange.UpstreamLink;
  if (!link) return;
  // Qt reports the API server's ordinary close as this error just before
  // disconnected(); TwitterSocketDisconnect decides whether it was a failure.
  if (error == QAbstractSocket::RemoteHostClosedError && exchange.UpstreamConnected) return;
  exchange.UpstreamFailed = true;
  emit twitterStatus(kTwitterError);
  UpstreamFailure(exchange, link->errorString());
}

void ProxyEngine::UpstreamFailure(Exchange& exchange, const QString& reason) {
  if (exchange.relayedBytes == 0) {
    emit outcome(QStringLiteral("connection error: %1; answered 501").arg(reason));
    SendLocalReply(exchange.client, LocalReply::ConnectionError);
  } else {
    emit outcome(
        QStringLiteral("connection error: %1; reply cut short, client closed").arg(reason));
    if (QTcpSocket* client = exchange.client) client->disconnectFromHost();
  }
  EndForward(exchange);
}

void ProxyEngine::EndForward(Exchange& exchange) {
  if (QTcpSocket* link = exchange.UpstreamLink) {
    link->disconnect(this);
    link->abort();
    link->deleteLater();
  }
  exchange.UpstreamLink = nullptr;
  exchange.UpstreamConnected = false;
  if (!exchange.forwarding) return;
  exchange.forwarding = false;
  --forwardsUnderWay_;  // clean stop
  if (exchange.client && exchange.client->state() == QAbstractSocket::ConnectedState) {
    ResumeIntakeLater(exchanges_.value(exchange.client));
  }
  EmitDrainedIfIdle();  // clean stop
}

void ProxyEngine::ResumeIntakeLater(const ExchangePtr& exchange) {
  if (!exchange) return;
  // Queued, so intake never runs inside an upstream handler.
  const std::weak_ptr<Exchange> weak = exchange;
  QMetaObject::invokeMethod(
      this,
      [this, weak] {
        const ExchangePtr exchange = weak.lock();
        if (!exchange || !exchange->client || exchange->forwarding) return;
        HandleBuffered(exchange);
        if (!exchange->forwarding && exchange->client && exchange->client->bytesAvailable() > 0) {
          ServerSocketClientRead(exchange->client);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace pellix::proxy
