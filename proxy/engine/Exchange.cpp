#include "proxy/engine/Exchange.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <utility>

#include "proxy/engine/TimeSource.h"
#include "proxy/engine/UpstreamPool.h"
#include "proxy/rules/Resend.h"
#include "proxy/rules/SchemeHint.h"

namespace pellix::proxy {

namespace {

const QString kTwitterConnected = QStringLiteral("Connect");
const QString kTwitterWaiting = QStringLiteral("wait ...");
const QString kTwitterError = QStringLiteral("Error");

// What Qt reads ahead of the engine from the API's socket.
constexpr qint64 kApiReadBuffer = 64 * 1024;
// A proxy's answer to CONNECT is a header block; anything longer is not one.
constexpr std::size_t kMaxTunnelReply = 16 * 1024;

std::string Text(const QString& text) {
  return text.toStdString();
}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find("\r\n"));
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

Exchange::Exchange(ExchangeHost& host, const EngineConfig& engine, QObject* socketParent,
                   Setup setup, std::unique_ptr<ExchangeSink> sink)
    : host_(host),
      engine_(engine),
      socketParent_(socketParent),
      sink_(std::move(sink)),
      settings_(std::move(setup.settings)),
      origin_(std::move(setup.origin)),
      request_(std::move(setup.request)),
      mode_(setup.mode),
      sharesConnection_(setup.sharesConnection),
      // A gathered reply is the route's own, framed by Content-Length.
      clientForm_(setup.http10Client && setup.mode == ReplyMode::Relay ? ClientForm::Http10
                                                                       : ClientForm::Http11) {
  ResetFramer();
  connectTimer_ = engine_.time->MakeAlarm([this] {
    End(Ending::ConnectionError, kTwitterError,
        "no connection within " + Seconds(engine_.limits.connect));
  });
  replyTimer_ = engine_.time->MakeAlarm([this] {
    const std::string silence = "silent for " + Seconds(engine_.limits.replyIdle);
    End(relayed_ == 0 ? Ending::GatewayTimeout : Ending::CutShort, kTwitterError, silence);
  });
}

Exchange::~Exchange() {
  // A socket that outlives the exchange (the engine's teardown) must not
  // call back into it.
  if (TwitterSocket) TwitterSocket->disconnect(this);
}

void Exchange::ResetFramer() {
  framer_ = ResponseFramer(request_.kind);
  // An HTTP/1.0 client's chunked reply reaches it decoded: the framer puts
  // each piece's body here.
  if (clientForm_ != ClientForm::Http11) framer_.SetBodySink(&decoded_);
}

void Exchange::Start() {
  // Without KEEP_ALIVE every forward gets a fresh connection, and one the API
  // server left open is never reused.
  QTcpSocket* kept =
      sharesConnection_ && settings_->config.keepAlive ? host_.Pool().Take() : nullptr;
  if (!kept) {
    ConnectFresh();
    return;
  }
  link_ = Link::Reused;
  TwitterSocket = kept;
  WatchTwitterSocket();
  // Sent from the event loop, as on a fresh connection: an end of the
  // exchange must not come from inside the client's read handler.
  QMetaObject::invokeMethod(
      this, [this] { TwitterSocketConnect(); }, Qt::QueuedConnection);
}

bool Exchange::ClientLeft() {
  client_ = ClientSide::Gone;
  if (InReply() && received_ > 0) {
    // Its reply has begun: nobody is left to take the rest.
    End(Ending::ClientGone, kTwitterWaiting, "the client left mid-reply");
    return false;
  }
  return state_ != State::Done;
}

void Exchange::ClientTookAll() {
  if (flow_ != Flow::Flowing) ResumeReply();
}

void Exchange::ReportClientLeft() {
  if (client_ != ClientSide::Gone) return;
  client_ = ClientSide::GoneReported;
  host_.Report(Outcome::ClientLeft, {});
}

std::size_t Exchange::HeldBytes() const {
  std::size_t held = head_.size() + wholeReply_.size();
  if (TwitterSocket) held += static_cast<std::size_t>(TwitterSocket->bytesAvailable());
  return held;
}

// A plain-HTTP exchange that failed as one with a TLS server would: the fix
// to try. Through the user's HTTP proxy, a silent close is the proxy's.
std::string Exchange::PlainSchemeHint(bool closedWithoutReply) const {
  if (origin_.https || (closedWithoutReply && settings_->config.httpProxy.has_value())) return {};
  return HttpsHint(replyStart_, closedWithoutReply, origin_.port);
}

void Exchange::ConnectFresh() {
  const EngineConfig& config = settings_->config;
  // A plain API gets a plain socket: a TLS one costs more to make.
  QTcpSocket* socket = nullptr;
  if (origin_.https) {
    auto* tls = new QSslSocket(socketParent_);
    tls->setSslConfiguration(settings_->tls);
    socket = tls;
  } else {
    socket = new QTcpSocket(socketParent_);
  }
  TwitterSocket = socket;
  // Bounded, so that Qt too stops reading while the engine does (back-pressure).
  socket->setReadBufferSize(kApiReadBuffer);
  socket->setProxy(QNetworkProxy::NoProxy);  // the proxy's own HTTP_PROXY, or none
  WatchTwitterSocket();
  connectTimer_->Start(engine_.limits.connect);

  const QString apiHost = QString::fromStdString(origin_.ConnectHost());
  if (config.httpProxy) {
    socket->connectToHost(QString::fromStdString(config.httpProxy->host), config.httpProxy->port);
  } else if (origin_.https) {
    static_cast<QSslSocket*>(socket)->connectToHostEncrypted(apiHost, origin_.port);
  } else {
    socket->connectToHost(apiHost, origin_.port);
  }
}

void Exchange::WatchTwitterSocket() {
  QTcpSocket* socket = TwitterSocket;
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
    connect(tls, &QSslSocket::encrypted, this, [this] { TwitterSocketConnect(); });
    connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
      for (const QSslError& error : errors) {
        if (!tlsErrors_.isEmpty()) tlsErrors_ += QStringLiteral("; ");
        tlsErrors_ += error.errorString();
        untrustedChain_ = untrustedChain_ || IsUntrustedChain(error.error());
      }
    });
  }
  connect(socket, &QTcpSocket::connected, this, [this] { TwitterSocketTcpConnected(); });
  connect(socket, &QTcpSocket::readyRead, this, [this] { TwitterSocketRead(); });
  const auto noteWritten = [this] {
    if (InReply() && TwitterSocket && NothingLeftToWrite(*TwitterSocket)) {
      wholeRequestOut_ = true;
    }
  };
  connect(socket, &QTcpSocket::bytesWritten, this, noteWritten);
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
    connect(tls, &QSslSocket::encryptedBytesWritten, this, noteWritten);
  }
  connect(socket, &QTcpSocket::disconnected, this, [this] { TwitterSocketDisconnect(); });
  connect(socket, &QTcpSocket::errorOccurred, this,
          [this](QAbstractSocket::SocketError error) { TwitterSocketError(error); });
}

bool Exchange::ResendOnFreshConnection(std::string_view reason) {
  if (link_ != Link::Reused || state_ == State::Relaying || relayed_ > 0) return false;
  // A server that has begun its reply has the request, whatever reached the kernel.
  const EndedExchange ended{FirstLine(request_.upstream.front()),
                            wholeRequestOut_ || received_ > 0};
  if (sent_ && !MayResend(ended)) return false;
  link_ = Link::Resent;
  QTcpSocket* const stale = std::exchange(TwitterSocket, nullptr);
  stale->disconnect(this);
  stale->abort();
  stale->deleteLater();
  replyTimer_->Stop();
  state_ = State::Connecting;
  ResetFramer();
  tlsErrors_.clear();
  untrustedChain_ = false;
  replyStart_.clear();
  // What came of the reply on the old connection is not this one's.
  received_ = 0;
  head_.clear();
  wholeReply_.clear();
  linkEnd_ = {};
  wholeRequestOut_ = false;
  if (sent_) host_.Report(Outcome::Resent, reason);
  ConnectFresh();
  return true;
}

void Exchange::TwitterSocketTcpConnected() {
  if (state_ != State::Connecting) return;
  TwitterSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  if (settings_->config.httpProxy) {
    // A tunnel to the API through the user's proxy (RFC 9110 section 9.3.6).
    const std::string authority = origin_.host + ":" + std::to_string(origin_.port);
    const std::string connectRequest =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    state_ = State::ProxyTunnel;
    TwitterSocket->write(connectRequest.data(), qint64(connectRequest.size()));
  } else if (origin_.https) {
    state_ = State::TlsHandshake;  // encrypted() follows
  } else {
    TwitterSocketConnect();
  }
}

void Exchange::ReadTunnelReply(std::string_view piece) {
  const std::size_t taken = tunnel_.Feed(piece);
  tunnelBytes_ += taken;
  if (tunnelStatus_.empty()) tunnelStatus_ = Printable(FirstLine(piece));
  if (tunnel_.state() == ResponseFramer::State::Complete) {
    const int status = tunnel_.status();
    if (status < 200 || status > 299) {
      End(Ending::ConnectionError, kTwitterError,
          "the HTTP proxy refused the tunnel: " + tunnelStatus_);
      return;
    }
    if (origin_.https) {
      state_ = State::TlsHandshake;
      auto* tls = static_cast<QSslSocket*>(TwitterSocket);
      tls->setPeerVerifyName(QString::fromStdString(origin_.ConnectHost()));
      tls->startClientEncryption();
    } else {
      TwitterSocketConnect();
    }
    return;
  }
  if (tunnel_.state() == ResponseFramer::State::Unframed || tunnelBytes_ > kMaxTunnelReply) {
    End(Ending::ConnectionError, kTwitterError, "the HTTP proxy's answer to CONNECT is unreadable");
  }
}

void Exchange::TwitterSocketConnect() {
  if (state_ == State::Done || InReply()) return;
  // The server may have closed the kept connection since it left the pool:
  // nothing is sent yet, so a fresh one carries the request.
  if (link_ == Link::Reused && !sent_ && ClosedWhileIdle(*TwitterSocket)) {
    ResendOnFreshConnection("the kept-alive connection closed before sending");
    return;
  }
  connectTimer_->Stop();
  state_ = mode_ == ReplyMode::Gather ? State::Gathering : State::ReadingHead;
  replyTimer_->Start(engine_.limits.replyIdle);

  // The request leaves first, in one write flushed now (a buffered socket
  // would send on the next turn of the event loop, and with TCP_NODELAY each
  // text would be a segment of its own); the label, the log and the report
  // follow while the API server reads it.
  std::size_t sent = 0;
  for (const std::string& text : request_.upstream) sent += text.size();
  QByteArray request;
  request.reserve(static_cast<qsizetype>(sent));
  for (const std::string& text : request_.upstream) {
    request.append(text.data(), static_cast<qsizetype>(text.size()));
  }
  TwitterSocket->write(request);
  TwitterSocket->flush();
  // A send that failed at once has ended the exchange from inside flush().
  if (state_ == State::Done || state_ == State::Connecting) return;
  if (NothingLeftToWrite(*TwitterSocket)) wholeRequestOut_ = true;
  // A request sent once more shows the captions of one exchange.
  if (!std::exchange(sent_, true)) host_.ShowApiStatus(kTwitterConnected);
  sink_->Sent(*this);
  host_.Report(Outcome::Forwarded, std::to_string(sent) + " bytes sent to " + origin_.Text());
}

void Exchange::TwitterSocketRead() {
  if (state_ == State::Done || flow_ != Flow::Flowing) return;
  const QByteArray bytes = TwitterSocket->readAll();
  if (bytes.isEmpty()) return;
  const std::string_view piece(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (state_ == State::ProxyTunnel) {
    ReadTunnelReply(piece);
  } else if (InReply()) {
    ReadReply(piece);
  }
  // Nothing is owed before the request is sent.
}

void Exchange::TwitterSocketDisconnect() {
  if (state_ == State::Done) return;
  if (flow_ != Flow::Flowing && TwitterSocket->bytesAvailable() > 0) {
    flow_ = Flow::PausedApiClosed;  // the rest of the reply is read when the client has room
    return;
  }
  if (TwitterSocket->bytesAvailable() > 0) TwitterSocketRead();
  if (state_ == State::Done) return;
  if (ResendOnFreshConnection("the kept-alive connection closed before a reply")) return;
  if (link_ == Link::Reused && sent_ && received_ == 0) {
    End(Ending::MaybeApplied, kTwitterWaiting,
        std::string(RequestMethod(FirstLine(request_.upstream.front()))) +
            " on a kept-alive connection, which the server closed");
    return;
  }
  if (!InReply() || received_ == 0) {
    // Closed before answering: the client still gets an answer.
    End(Ending::ConnectionError, kTwitterWaiting,
        sent_ ? "API server closed the connection without a reply" + PlainSchemeHint(true)
              : std::string("API server closed the connection"));
    return;
  }
  // A reply framed by the close ends here; one framed otherwise was cut short.
  if (framer_.FeedEnd()) {
    End(Ending::Relayed, kTwitterWaiting);
  } else {
    End(Ending::CutShort, kTwitterWaiting, "API server closed mid-reply" + PlainSchemeHint(false));
  }
}

void Exchange::TwitterSocketError(QAbstractSocket::SocketError error) {
  if (state_ == State::Done) return;
  // Qt reports the API server's ordinary close as this error just before
  // disconnected(); TwitterSocketDisconnect decides whether it was a failure.
  if (error == QAbstractSocket::RemoteHostClosedError &&
      TwitterSocket->state() != QAbstractSocket::UnconnectedState) {
    return;
  }
  std::string reason = Text(TwitterSocket->errorString());
  if (!tlsErrors_.isEmpty()) reason += " (TLS: " + Text(tlsErrors_) + ")";
  if (untrustedChain_) reason += "; add its CA with CA_FILE";
  reason += PlainSchemeHint(false);
  if (error == QAbstractSocket::SslHandshakeFailedError && tlsErrors_.isEmpty()) {
    reason += HttpHint(reason);
  }
  if (ResendOnFreshConnection("the kept-alive connection failed before a reply: " + reason)) {
    return;
  }
  if (InReply() && received_ > 0) {
    End(Ending::CutShort, kTwitterError, reason);
  } else if (link_ == Link::Reused && sent_) {
    End(Ending::MaybeApplied, kTwitterError,
        std::string(RequestMethod(FirstLine(request_.upstream.front()))) +
            " on a kept-alive connection: " + reason);
  } else {
    End(Ending::ConnectionError, kTwitterError, reason);
  }
}

void Exchange::End(Ending ending, const QString& caption, std::string_view reason) {
  if (state_ == State::Done) return;
  state_ = State::Done;
  connectTimer_->Stop();
  replyTimer_->Stop();
  // Silenced now, closed once the client has its answer: the client's wait
  // ends with its own connection, not with the API's.
  QTcpSocket* const socket = std::exchange(TwitterSocket, nullptr);
  if (socket) socket->disconnect(this);
  sink_->Ended(*this, ending, caption, reason);
  ReleaseConnection(socket, ending);
  host_.Retire(*this);
}

void Exchange::ReleaseConnection(QTcpSocket* socket, Ending ending) {
  // Connections made under settings a reload has replaced are not kept.
  SettingsSnapshot& current = host_.CurrentSettings();
  const bool shared = sharesConnection_ && settings_.get() == &current;
  linkEnd_.framer = framer_.state();
  const bool reuse = socket && shared && settings_->config.keepAlive && ending == Ending::Relayed &&
                     MayReuseConnection(linkEnd_) &&
                     socket->state() == QAbstractSocket::ConnectedState &&
                     socket->bytesAvailable() == 0;
  // The server's newest session ticket lets the next new connection resume
  // the session (RFC 8446 section 2.2) instead of verifying the certificate
  // again; tickets come only from connections whose handshake was verified.
  if (auto* tls = qobject_cast<QSslSocket*>(socket); tls && shared && ending == Ending::Relayed) {
    const QByteArray ticket = tls->sslConfiguration().sessionTicket();
    if (!ticket.isEmpty() && ticket != current.tls.sessionTicket()) {
      current.tls.setSessionTicket(ticket);
    }
  }
  if (reuse) {
    host_.Pool().Put(socket);
  } else if (socket) {
    socket->abort();
    socket->deleteLater();
    host_.DescriptorFreed();
  }
}

}  // namespace pellix::proxy
