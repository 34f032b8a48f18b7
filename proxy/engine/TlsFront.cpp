#include "proxy/engine/TlsFront.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QList>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/RegularFile.h"
#include "proxy/engine/LocalListener.h"
#include "proxy/engine/PeerAddress.h"

namespace pellix::proxy {

namespace {

// A TLS record of type handshake (RFC 8446 section 5.1) starts every
// ClientHello; an HTTP request starts with a method's letter.
constexpr char kHandshakeRecord = 0x16;
// A client that has not finished its handshake by then is let go.
constexpr std::chrono::seconds kHandshakeLimit{60};
// What a bridge holds each way before it stops reading from the side that
// sends: the sender is then held back by TCP flow control, as a client of the
// plain port is by the engine, not by the proxy's memory. Toward the client it
// is its plain bytes not yet encrypted and its records not yet sent, so the
// engine sees a slow TLS client as slow, and its send deadline applies.
constexpr qint64 kMaxHeldEachWay = 64 * 1024;
// Accepting tries again this often while descriptors are short.
constexpr std::chrono::seconds kShortageRetry{1};

}  // namespace

Result<QSslConfiguration> ServerTlsConfiguration(const std::string& certPath,
                                                 const std::string& keyPath) {
  const Result<std::string> certText = ReadRegularFile(certPath);
  if (!certText)
    return Error{"TLS_CERT \"" + certPath + "\": cannot be read (" + certText.error() + ")"};
  const QList<QSslCertificate> chain = QSslCertificate::fromData(
      QByteArray(certText->data(), static_cast<qsizetype>(certText->size())), QSsl::Pem);
  if (chain.isEmpty()) return Error{"TLS_CERT \"" + certPath + "\": holds no PEM certificate"};
  const Result<std::string> keyText = ReadRegularFile(keyPath);
  if (!keyText)
    return Error{"TLS_KEY \"" + keyPath + "\": cannot be read (" + keyText.error() + ")"};
  const QByteArray keyBytes(keyText->data(), static_cast<qsizetype>(keyText->size()));
  QSslKey key;
  for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
    key = QSslKey(keyBytes, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) break;
  }
  if (key.isNull()) {
    return Error{"TLS_KEY \"" + keyPath + "\": holds no private key this TLS library reads " +
                 "(a PEM key without a passphrase)"};
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(key);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients prove themselves with Basic
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  return tls;
}

// One client of the TLS port: its first byte is looked at, its handshake
// done, then its bytes pass between its TLS socket and the engine's end of a
// socket pair. It deletes itself when either side has gone.
class TlsFront::Bridge : public QObject {
 public:
  Bridge(TlsFront& front, int descriptor, IpAddress client)
      : QObject(&front), front_(front), descriptor_(descriptor), client_(client) {
    ++front_.bridges_;
    front_.live_.insert(this);
    firstByte_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(firstByte_, &QSocketNotifier::activated, this, [this] { LookAtFirstByte(); });
    deadline_ = front.time_.MakeAlarm([this] {
      Report("no TLS handshake from " + AddressText(client_) + " within " +
             std::to_string(kHandshakeLimit.count()) + " s; connection closed");
      End();
    });
    deadline_->Start(kHandshakeLimit);
  }

  ~Bridge() override {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (plain_ >= 0) ::close(plain_);
    front_.live_.erase(this);
    if (--front_.bridges_ == 0 && front_.retired_) front_.deleteLater();
    front_.DescriptorsFreed();
  }

  // Bytes from the client not yet taken by the engine's socket.
  std::size_t HeldForEngine() const {
    return toEngine_.size() + (tls_ ? static_cast<std::size_t>(tls_->bytesAvailable()) : 0);
  }
  // Bytes from the engine not yet taken by the kernel for the client.
  std::size_t HeldForClient() const {
    return tls_ ? static_cast<std::size_t>(ToClientPending()) : 0;
  }

 private:
  qint64 ToClientPending() const { return tls_->bytesToWrite() + tls_->encryptedBytesToWrite(); }

  void Report(const std::string& line) {
    if (front_.onReport) front_.onReport(line);
  }

  void End() {
    deadline_->Stop();
    delete std::exchange(firstByte_, nullptr);
    delete std::exchange(plainRead_, nullptr);
    delete std::exchange(plainWrite_, nullptr);
    if (tls_) {
      tls_->disconnect(this);
      tls_->abort();
    }
    deleteLater();
  }

  void LookAtFirstByte() {
    char first = 0;
    const ssize_t n = ::recv(descriptor_, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      End();
      return;
    }
    if (first != kHandshakeRecord) {
      Report("plain HTTP from " + AddressText(client_) + " on the TLS port " +
             std::to_string(front_.Port()) + "; connection closed (use https:// on this port)");
      End();
      return;
    }
    delete std::exchange(firstByte_, nullptr);
    tls_ = new QSslSocket(this);
    if (!tls_->setSocketDescriptor(std::exchange(descriptor_, -1))) {
      Report("TLS with " + AddressText(client_) + ": " + tls_->errorString().toStdString());
      End();
      return;
    }
    tls_->setSslConfiguration(front_.tls_);
    connect(tls_, &QSslSocket::encrypted, this, [this] { Encrypted(); });
    connect(tls_, &QSslSocket::readyRead, this, [this] { FromClient(); });
    connect(tls_, &QSslSocket::disconnected, this, [this] { End(); });
    connect(tls_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
      if (!tls_->isEncrypted() && error != QAbstractSocket::RemoteHostClosedError) {
        Report("TLS handshake with " + AddressText(client_) +
               " failed: " + tls_->errorString().toStdString());
      }
      End();
    });
    tls_->startServerEncryption();
  }

  void Encrypted() {
    deadline_->Stop();
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      Report("TLS with " + AddressText(client_) + ": no socket pair (" + std::strerror(errno) +
             ")");
      End();
      return;
    }
    plain_ = pair[0];
    plainRead_ = new QSocketNotifier(plain_, QSocketNotifier::Read, this);
    plainWrite_ = new QSocketNotifier(plain_, QSocketNotifier::Write, this);
    plainWrite_->setEnabled(false);
    connect(plainRead_, &QSocketNotifier::activated, this, [this] { FromEngine(); });
    connect(plainWrite_, &QSocketNotifier::activated, this, [this] { FromClient(); });
    // Qt reads no further from the client than this ahead of the bridge.
    tls_->setReadBufferSize(kMaxHeldEachWay);
    connect(tls_, &QSslSocket::bytesWritten, this, [this] { ClientTook(); });
    connect(tls_, &QSslSocket::encryptedBytesWritten, this, [this] { ClientTook(); });
    front_.onConnection(pair[1], client_);
    FromClient();  // what came with the handshake's end
  }

  // Moves the client's bytes on to the engine while its socket takes them,
  // holding at most kMaxHeldEachWay.
  void FromClient() {
    if (plain_ < 0) return;
    for (;;) {
      const auto room =
          static_cast<qint64>(kMaxHeldEachWay) - static_cast<qint64>(toEngine_.size());
      if (room > 0 && tls_->bytesAvailable() > 0) toEngine_ += tls_->read(room).toStdString();
      if (toEngine_.empty()) {
        plainWrite_->setEnabled(false);
        return;
      }
      const ssize_t n = ::send(plain_, toEngine_.data(), toEngine_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        toEngine_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        plainWrite_->setEnabled(true);
        return;
      }
      End();  // the engine has closed its end
      return;
    }
  }

  // The client's side has taken some of what waited for it.
  void ClientTook() {
    if (plainRead_ && !plainRead_->isEnabled() && ToClientPending() < kMaxHeldEachWay) {
      plainRead_->setEnabled(true);
      FromEngine();
    }
  }

  void FromEngine() {
    char chunk[16 * 1024];
    for (;;) {
      if (ToClientPending() >= kMaxHeldEachWay) {
        plainRead_->setEnabled(false);  // until the client takes some
        return;
      }
      const ssize_t n = ::recv(plain_, chunk, sizeof chunk, 0);
      if (n > 0) {
        tls_->write(chunk, n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The engine has ended the connection: the reply goes out, then the
      // client's TLS ends with close_notify.
      delete std::exchange(plainRead_, nullptr);
      tls_->disconnectFromHost();
      return;
    }
  }

  TlsFront& front_;
  int descriptor_;  // the accepted socket, until the TLS socket takes it
  IpAddress client_;
  QSocketNotifier* firstByte_ = nullptr;
  std::unique_ptr<Alarm> deadline_;
  QSslSocket* tls_ = nullptr;
  int plain_ = -1;  // our end of the socket pair
  QSocketNotifier* plainRead_ = nullptr;
  QSocketNotifier* plainWrite_ = nullptr;
  std::string toEngine_;
};

TlsFront::TlsFront(QSslConfiguration tls, TimeSource& time, QObject* parent)
    : QObject(parent), tls_(std::move(tls)), time_(time), listener_(new LocalListener(this)) {
  listener_->onConnection = [this](qintptr descriptor) { Accepted(descriptor); };
  // Out of descriptors, accepting stops; it resumes when a client of this
  // port ends, or on a slow retry, as the one freed may not be this port's.
  shortageRetry_ = time_.MakeAlarm([this] { listener_->Resume(); });
  listener_->onShortage = [this](const char* error) {
    if (!shortageSaid_ && onReport) {
      onReport(std::string("the TLS port stops accepting until a descriptor is free (") + error +
               ")");
    }
    shortageSaid_ = true;
    shortageRetry_->Start(kShortageRetry);
  };
}

void TlsFront::DescriptorsFreed() {
  if (!listener_ || !listener_->Paused()) return;
  shortageRetry_->Stop();
  listener_->Resume();
  if (!listener_->Paused()) shortageSaid_ = false;
}

std::size_t TlsFront::HeldForEngine() const {
  std::size_t held = 0;
  for (const Bridge* bridge : live_) held += bridge->HeldForEngine();
  return held;
}

std::size_t TlsFront::HeldForClients() const {
  std::size_t held = 0;
  for (const Bridge* bridge : live_) held += bridge->HeldForClient();
  return held;
}

TlsFront::~TlsFront() {
  // Its bridges go first, while what they tell on their way is still here
  // (as children they would go after it); none may ask for it to be deleted
  // again, nor resume its listener.
  retired_ = false;
  const std::vector<const Bridge*> bridges(live_.begin(), live_.end());
  for (const Bridge* bridge : bridges) delete bridge;
}

Status TlsFront::Listen(const std::vector<IpAddress>& addresses, quint16 port, int backlog,
                        TlsFront* reuse) {
  return listener_->Listen(addresses, port, backlog, reuse ? reuse->listener_ : nullptr);
}

quint16 TlsFront::Port() const {
  return listener_->Port();
}

void TlsFront::Close() {
  listener_->Close();
}

void TlsFront::Retire() {
  Close();
  retired_ = true;
  if (bridges_ == 0) deleteLater();
}

void TlsFront::Accepted(qintptr descriptor) {
  new Bridge(*this, static_cast<int>(descriptor), PeerAddress(descriptor));
}

}  // namespace pellix::proxy
