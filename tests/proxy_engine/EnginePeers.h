#pragma once
// What the engine tests over real sockets share: a local client, an API server
// in the test (plain or TLS) that answers as each test tells it, and a fixture
// that starts the engine and records every signal it gives.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestRules.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy::enginetest {

using pellix::test::WaitUntil;

using namespace std::chrono_literals;

inline QByteArray Joined(const std::vector<std::string>& texts) {
  QByteArray all;
  for (const std::string& text : texts) all.append(text.data(), qsizetype(text.size()));
  return all;
}

inline QByteArray ReplyBytes(LocalReply reply) {
  return Joined(LocalReplyTexts(reply));
}

inline QByteArray Base64(std::string_view text) {
  return QByteArray::fromStdString(Base64Text(text));
}

inline const QByteArray kGoodCredential = Base64("user:pass");

// A status update as curl sends it: Content-Length, nothing after the body.
inline QByteArray Post(const QByteArray& body, const QByteArray& version = "HTTP/1.1") {
  return "POST /1/statuses/update.xml " + version + "\r\nHost: localhost\r\nAuthorization: Basic " +
         kGoodCredential + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
         body;
}

inline const QByteArray kApiReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The USER section scripts/fake_api_server.py reads the keys from.
inline QByteArray UserSection(const EngineConfig& config) {
  return QByteArray::fromStdString("[USER]\r\nConsumer_key=" + config.ConsumerKey +
                                   "\r\nConsumer_secret=" + config.ConsumerSecret +
                                   "\r\nAccess_Token=" + config.AccessToken +
                                   "\r\nAccess_Token_Secret=" + config.AccessTokenSecret + "\r\n");
}

// ---- Peers --------------------------------------------------------------------------

struct LocalClient {
  explicit LocalClient(quint16 port) {
    socket.setProxy(QNetworkProxy::NoProxy);
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { data += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [this] {
      data += socket.readAll();
      closed = true;
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
  }
  ~LocalClient() { socket.disconnect(); }

  void Send(const QByteArray& bytes) { socket.write(bytes); }
  // Ends our sending, as `nc -N` or shutdown(SHUT_WR) after a request; reading goes on.
  void EndSending() {
    EXPECT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    while (socket.bytesToWrite() > 0 && socket.flush()) {
    }
    EXPECT_EQ(socket.bytesToWrite(), 0);
    EXPECT_EQ(::shutdown(int(socket.socketDescriptor()), SHUT_WR), 0);
  }
  bool WaitFor(const QByteArray& expected) {
    return WaitUntil([&] { return data.size() >= expected.size() || closed; }) && data == expected;
  }
  bool WaitClosed() {
    return WaitUntil([&] { return closed; });
  }

  QTcpSocket socket;
  QByteArray data;
  bool closed = false;
};

// The API server: plain, or TLS with the configuration given. Each connection
// keeps what arrived (decrypted) and is answered as the test says; by default
// nothing is answered.
class ApiServer : public QTcpServer {
 public:
  struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray received;
    bool encrypted = false;
    bool closed = false;
    bool answered = false;
    // Header block, body line, and the two closing line breaks.
    bool HasRequest() const {
      const qsizetype a = received.indexOf("\r\n\r\n");
      return a >= 0 && received.size() >= a + 6 && received.endsWith("\r\n\r\n");
    }
    void Write(const QByteArray& bytes) {
      socket->write(bytes);
      socket->flush();
    }
    void Answer(const QByteArray& reply) {
      Write(reply);
      socket->disconnectFromHost();  // after the reply is written
    }
  };

  explicit ApiServer(std::optional<QSslConfiguration> tls = std::nullopt) : tls_(std::move(tls)) {
    listen(QHostAddress::LocalHost, 0);
  }
  ~ApiServer() override {
    for (auto& connection : connections) {
      if (connection->socket) connection->socket->disconnect();
    }
  }

  quint16 Port() const { return serverPort(); }

  // The request on the index-th connection, once it has wholly arrived.
  Connection* WaitForRequest(std::size_t index) {
    const bool arrived =
        WaitUntil([&] { return connections.size() > index && connections[index]->HasRequest(); });
    return arrived ? connections[index].get() : nullptr;
  }

  // Called once per connection when its request has wholly arrived.
  std::function<void(Connection&)> onRequest;
  std::vector<std::unique_ptr<Connection>> connections;  // outlive the sockets
  int tlsFailures = 0;                                   // handshakes that failed

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    QTcpSocket* socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
    raw->socket = socket;
    socket->setSocketDescriptor(descriptor);
    QObject::connect(socket, &QTcpSocket::readyRead, [this, raw, socket] {
      raw->received += socket->readAll();
      if (!raw->answered && raw->HasRequest() && onRequest) {
        raw->answered = true;
        onRequest(*raw);
      }
    });
    QObject::connect(socket, &QTcpSocket::disconnected, [raw] { raw->closed = true; });
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
      QObject::connect(tls, &QSslSocket::encrypted, [raw] { raw->encrypted = true; });
      QObject::connect(tls, &QSslSocket::errorOccurred, [this, raw](QAbstractSocket::SocketError) {
        if (!raw->encrypted) ++tlsFailures;
      });
      tls->setSslConfiguration(*tls_);
      tls->startServerEncryption();
    }
    connections.push_back(std::move(connection));
  }

 private:
  std::optional<QSslConfiguration> tls_;
};

// ---- Fixture ----------------------------------------------------------------------------

inline ClockReading FixedClock() {
  return {1300000000000, 9 * 3600};
}

class EngineFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    config.ConsumerKey = "consumer-key-7Q";
    config.ConsumerSecret = "consumer-secret-9Z";
    config.AccessToken = "access-token-4K";
    config.AccessTokenSecret = "token-secret-2W";
    config.IdPassDigest = Md5Hex(Base64Text("user:pass").c_str());
    config.sendLogPath = LogPath().toStdString();
    config.clock = FixedClock;
  }

  QString LogPath() const { return dir.filePath(QStringLiteral("log.txt")); }
  QByteArray LogText() const {
    QFile file(LogPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no log>");
  }

  // Starts the engine with config as it stands.
  void Start() {
    engine = std::make_unique<ProxyEngine>(config);
    const Status listening = engine->Listen(QHostAddress::LocalHost, 0);
    ASSERT_TRUE(listening) << listening.error();
    ProxyEngine* e = engine.get();
    QObject::connect(e, &ProxyEngine::serverStatus,
                     [this](const QString& s) { serverStatus.push_back(s); });
    QObject::connect(e, &ProxyEngine::twitterStatus,
                     [this](const QString& s) { twitterStatus.push_back(s); });
    QObject::connect(e, &ProxyEngine::clientConnected, [this] { ++clientsConnected; });
    QObject::connect(e, &ProxyEngine::serverReceived,
                     [this](const QByteArray& b) { serverReceived.push_back(b); });
    QObject::connect(e, &ProxyEngine::twitterReceived,
                     [this](const QByteArray& b) { twitterReceived.push_back(b); });
    QObject::connect(e, &ProxyEngine::outcome, [this](const QString& s) { outcomes.push_back(s); });
  }

  // A client whose connection the engine has taken up.
  std::unique_ptr<LocalClient> Connect() {
    const int before = clientsConnected;
    auto client = std::make_unique<LocalClient>(engine->ServerPort());
    EXPECT_TRUE(WaitUntil([&] { return clientsConnected > before; }));
    return client;
  }

  // The outcome lines holding text.
  std::vector<QString> OutcomesWith(const QString& text) const {
    std::vector<QString> found;
    std::copy_if(outcomes.begin(), outcomes.end(), std::back_inserter(found),
                 [&](const QString& line) { return line.contains(text); });
    return found;
  }
  bool WaitForOutcome(const QString& text) {
    return WaitUntil([&] { return !OutcomesWith(text).empty(); });
  }
  std::string AllOutcomes() const {
    std::string all;
    for (const QString& line : outcomes) all += line.toStdString() + "\n";
    return all;
  }

  QTemporaryDir dir;
  EngineConfig config;
  std::vector<QString> serverStatus, twitterStatus, outcomes;
  std::vector<QByteArray> serverReceived, twitterReceived;
  int clientsConnected = 0;
  std::unique_ptr<ProxyEngine> engine;
};

}  // namespace pellix::proxy::enginetest
