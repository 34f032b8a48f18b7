// The API side over HTTPS and through an HTTP proxy, over real loopback
// sockets: a CA and server certificates made with the openssl command for this
// run, TLS API servers in the test and the oauthlib-checked fake API server,
// and a small CONNECT proxy.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/proxy/EngineFixture.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TestPki.h"

namespace pellix::proxy::enginetest {
namespace {

using test::FakeApiServerProcess;
using test::PrintTo;
using test::TestPki;

// ---- Certificates ---------------------------------------------------------------------

// A test CA and two server certificates it signed: one for the name
// "localhost" only (no IP address), one for "other.example" only. Made once
// for the whole run: every suite below shares it.
TestPki& Pki() {
  static TestPki pki;
  static const bool made = pki.MakeCa() && pki.MakeServer("localhost", "DNS:localhost") &&
                           pki.MakeServer("other", "DNS:other.example");
  (void)made;
  return pki;
}

class TlsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend";
    pki_ = &Pki();
    ASSERT_TRUE(pki_->Errors().empty()) << pki_->Errors();
  }

  // An API server presenting the certificate for name.
  std::unique_ptr<InProcessApiServer> TlsServer(const QString& name) {
    auto server = std::make_unique<InProcessApiServer>(pki_->ServerConfig(name));
    EXPECT_TRUE(server->isListening());
    return server;
  }

  TestPki* pki_ = nullptr;
};

// ---- HTTPS ----------------------------------------------------------------------------

// oauthlib, reading the request as an HTTPS server gets it, verifies the
// signature made for https://localhost:<port>.
TEST_F(TlsTest, PostOverHttpsIsSignedForTheHttpsUrl) {
  const QString settings = dir.FilePath(QStringLiteral("settings.ini"));
  QFile file(settings);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(UserSection(config));
  file.close();
  FakeApiServerProcess server(settings, pki_->ServerArguments("localhost"));
  ASSERT_TRUE(server.WaitListening()) << "the fake API server did not start";
  config.api = ApiOrigin{true, "localhost", server.Port()};
  config.extraCaCertificates = pki_->Ca();
  Start();

  auto client = Connect();
  client->Send(Post("status=over%20TLS"));
  ASSERT_TRUE(WaitUntil([&] { return !server.Records().empty(); }));
  const QJsonObject record = server.Records().front();
  const QString authority = QStringLiteral("localhost:%1").arg(server.Port());
  EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
  EXPECT_EQ(record["scheme"].toString(), "https");
  EXPECT_EQ(record["request_line"].toString(),
            "POST https://" + authority + "/1/statuses/update.xml HTTP/1.1");
  EXPECT_EQ(record["host"].toString(), authority);
  EXPECT_EQ(record["status"].toString(), "over TLS");
  EXPECT_TRUE(record["base_string"].toString().startsWith("POST&https%3A%2F%2Flocalhost%3A"));

  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(QString::fromUtf8(client->data), record["reply"].toString());
  EXPECT_EQ(twitterStatus.front(), "Connect");
}

struct RefusedTlsCase {
  const char* name;
  const char* certificate;  // the server's
  bool trustTestCa;         // else the system's store alone
  const char* apiHost;
  bool namesCaFile;  // the chain leads to no trusted CA, which CA_FILE could add
};

class RefusedTlsTest : public TlsTest, public testing::WithParamInterface<RefusedTlsCase> {};

// A server the engine cannot trust gets nothing but the handshake, and the
// client gets 501 with the reason in the log.
TEST_P(RefusedTlsTest, Answers501AndSendsNothing) {
  const RefusedTlsCase& c = GetParam();
  auto api = TlsServer(QString::fromLatin1(c.certificate));
  config.api = ApiOrigin{true, c.apiHost, api->Port()};
  if (c.trustTestCa) config.extraCaCertificates = pki_->Ca();
  Start();

  auto client = Connect();
  client->Send(Post("status=untrusted"));
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_FALSE(client->closed);
  ASSERT_EQ(api->connections.size(), 1u);  // the engine did reach it
  EXPECT_FALSE(api->connections[0]->encrypted);
  EXPECT_TRUE(api->connections[0]->received.isEmpty());
  EXPECT_EQ(twitterStatus, std::vector<QString>{"Error"});
  EXPECT_EQ(OutcomesWith("(TLS: ").size(), 1u) << AllOutcomes();
  EXPECT_EQ(OutcomesWith("; answered 501").size(), 1u) << AllOutcomes();
  EXPECT_EQ(OutcomesWith("); add its CA with CA_FILE; answered 501").size(),
            c.namesCaFile ? 1u : 0u)
      << AllOutcomes();
  EXPECT_EQ(LogText(), "");  // nothing left for the API
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedTlsTest,
    testing::Values(RefusedTlsCase{"SystemStoreAlone", "localhost", false, "localhost", true},
                    // CA_FILE would not mend a name that is not the certificate's.
                    RefusedTlsCase{"NameNotInTheCertificate", "other", true, "127.0.0.1", false},
                    RefusedTlsCase{"LocalhostCertificateForAnAddress", "localhost", true,
                                   "127.0.0.1", false}),
    test::CaseName());

// The connect limit covers the TLS handshake: a server that takes the TCP
// connection and never answers the ClientHello gives 501.
TEST_F(TlsTest, HandshakeThatNeverEndsAnswers501AtTheConnectLimit) {
  InProcessApiServer mute;  // plain TCP; it reads and never writes
  ASSERT_TRUE(mute.isListening());
  config.api = ApiOrigin{true, "127.0.0.1", mute.Port()};
  config.limits.connect = 200ms;
  Start();

  auto client = Connect();
  client->Send(Post("status=never"));
  // The ClientHello has arrived; the server stays mute.
  ASSERT_TRUE(WaitUntil(
      [&] { return mute.connections.size() == 1 && !mute.connections[0]->received.isEmpty(); }));
  time.Advance(200ms);
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_EQ(OutcomesWith("no connection within 0.2 s; answered 501").size(), 1u) << AllOutcomes();
  ASSERT_EQ(mute.connections.size(), 1u);
  // A TLS handshake record, and no request.
  EXPECT_TRUE(mute.connections[0]->received.startsWith('\x16'));
  EXPECT_FALSE(mute.connections[0]->received.contains("POST"));
}

// ---- A scheme the server does not speak ------------------------------------------------

// A server that answers whatever first arrives with one fixed text, then closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(QByteArray answer) : answer_(std::move(answer)) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          received_ += socket->readAll();
          if (std::exchange(answered_, true)) return;
          socket->write(answer_);
          socket->disconnectFromHost();
        });
      }
    });
  }
  quint16 Port() const { return server_.serverPort(); }
  const QByteArray& Received() const { return received_; }

 private:
  QTcpServer server_;
  QByteArray answer_;
  QByteArray received_;
  bool answered_ = false;
};

struct SchemeCase {
  const char* name;
  bool https;           // API_URL's scheme
  const char* answer;   // the server's first bytes
  std::size_t length;   // of answer
  const char* outcome;  // the end of the failure's outcome line
};

class SchemeMismatchTest : public TlsTest, public testing::WithParamInterface<SchemeCase> {};

// The failure names the scheme the server seems to speak; the client gets 501
// or 502 as before.
TEST_P(SchemeMismatchTest, NamesTheSchemeToUse) {
  const SchemeCase& c = GetParam();
  OneAnswerServer server(QByteArray(c.answer, static_cast<qsizetype>(c.length)));
  config.api = ApiOrigin{c.https, "127.0.0.1", server.Port()};
  Start();

  auto client = Connect();
  client->Send(Post("status=wrong scheme"));
  ASSERT_TRUE(WaitForOutcome(QString::fromLatin1(c.outcome))) << AllOutcomes();
  ASSERT_TRUE(WaitUntil([&] { return !client->data.isEmpty(); }));
  EXPECT_FALSE(client->data.contains("status=wrong"));
  // The request went in plain HTTP, or not at all.
  EXPECT_EQ(server.Received().startsWith("POST "), !c.https);
}

constexpr char kHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A fatal protocol_version alert in a TLS 1.2 record (RFC 8446 section 6).
constexpr char kTlsAlert[] = "\x15\x03\x03\x00\x02\x02\x46";

INSTANTIATE_TEST_SUITE_P(
    Servers, SchemeMismatchTest,
    testing::Values(
        SchemeCase{"HttpsToPlainHttp", true, kHttpAnswer, sizeof kHttpAnswer - 1,
                   "; the server may speak plain HTTP: use http:// in API_URL; answered 501"},
        SchemeCase{"HttpToATlsAlert", false, kTlsAlert, sizeof kTlsAlert - 1,
                   "API server closed mid-reply; the server may speak TLS: use https:// in "
                   "API_URL; answered 502"}),
    test::CaseName());

// A TLS server (OpenSSL's) closes without a byte on a plain request: on a
// port other than 443 that says nothing of the scheme, so nothing is guessed.
TEST_F(TlsTest, PlainRequestToATlsServerClosedSilentlyGuessesNothing) {
  auto api = TlsServer("localhost");
  config.api = ApiOrigin{false, "127.0.0.1", api->Port()};
  Start();

  auto client = Connect();
  client->Send(Post("status=plain"));
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_EQ(OutcomesWith("API server closed the connection without a reply; answered 501").size(),
            1u)
      << AllOutcomes();
  EXPECT_TRUE(OutcomesWith("use https://").empty()) << AllOutcomes();
}

// ---- Through an HTTP proxy ----------------------------------------------------------

// An HTTP proxy that tunnels (RFC 9110 section 9.3.6): it reads one CONNECT,
// connects to the target it names, answers 200 and then copies bytes both
// ways; or it refuses every CONNECT with 407 and keeps the connection.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool tunnel) : tunnel_(tunnel) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) Take(socket);
    });
  }
  ~ConnectProxy() {
    for (auto& tunnel : tunnels_) {
      if (tunnel->client) tunnel->client->disconnect();
      if (tunnel->target) tunnel->target->disconnect();
    }
  }

  quint16 Port() const { return server_.serverPort(); }
  std::vector<QByteArray> requestLines;  // of each CONNECT, in order

 private:
  struct Tunnel {
    QPointer<QTcpSocket> client;
    QPointer<QTcpSocket> target;
    QByteArray head;
    QByteArray toTarget;  // client bytes while the target is not yet connected
    bool headRead = false;
    bool open = false;
  };

  void Take(QTcpSocket* socket) {
    auto owned = std::make_unique<Tunnel>();
    Tunnel* tunnel = owned.get();
    tunnel->client = socket;
    tunnels_.push_back(std::move(owned));
    QObject::connect(socket, &QTcpSocket::readyRead, [this, tunnel] { FromClient(*tunnel); });
    QObject::connect(socket, &QTcpSocket::disconnected, [tunnel] {
      if (tunnel->target) tunnel->target->disconnectFromHost();
    });
  }

  void FromClient(Tunnel& tunnel) {
    const QByteArray bytes = tunnel.client->readAll();
    if (tunnel.headRead) {
      if (tunnel.open) {
        tunnel.target->write(bytes);
      } else {
        tunnel.toTarget += bytes;
      }
      return;
    }
    tunnel.head += bytes;
    const qsizetype end = tunnel.head.indexOf("\r\n\r\n");
    if (end < 0) return;
    tunnel.headRead = true;
    tunnel.toTarget = tunnel.head.mid(end + 4);
    const QByteArray line = tunnel.head.left(tunnel.head.indexOf("\r\n"));
    requestLines.push_back(line);
    if (!tunnel_) {
      tunnel.client->write(
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"test proxy\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const QByteArray authority = line.split(' ').value(1);
    const qsizetype colon = authority.lastIndexOf(':');
    auto* target = new QTcpSocket(&server_);
    target->setProxy(QNetworkProxy::NoProxy);
    tunnel.target = target;
    Tunnel* t = &tunnel;
    QObject::connect(target, &QTcpSocket::connected, [t] {
      t->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
      t->open = true;
      t->target->write(t->toTarget);
      t->toTarget.clear();
    });
    QObject::connect(target, &QTcpSocket::readyRead,
                     [t] { t->client->write(t->target->readAll()); });
    QObject::connect(target, &QTcpSocket::disconnected, [t] {
      t->client->write(t->target->readAll());
      t->client->disconnectFromHost();
    });
    QObject::connect(target, &QTcpSocket::errorOccurred, [t](QAbstractSocket::SocketError) {
      if (!t->open) {
        t->client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        t->client->disconnectFromHost();
      }
    });
    target->connectToHost(QString::fromLatin1(authority.left(colon)),
                          authority.mid(colon + 1).toUShort());
  }

  bool tunnel_;
  std::vector<std::unique_ptr<Tunnel>> tunnels_;  // outlive the sockets
  QTcpServer server_;
};

struct TunnelCase {
  const char* name;
  bool https;
};

class TunnelTest : public TlsTest, public testing::WithParamInterface<TunnelCase> {};

// One CONNECT naming the API's host and port; the request goes through the
// tunnel in the API's scheme, and for HTTPS the certificate is checked against
// the API's name ("localhost" only), not the proxy's address.
TEST_P(TunnelTest, CarriesThePostThroughOneConnect) {
  const bool https = GetParam().https;
  auto api = https ? TlsServer("localhost") : std::make_unique<InProcessApiServer>();
  api->onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  ConnectProxy proxy(/*tunnel=*/true);
  config.api = ApiOrigin{https, https ? "localhost" : "127.0.0.1", api->Port()};
  config.httpProxy = HostPort{"127.0.0.1", proxy.Port()};
  if (https) config.extraCaCertificates = pki_->Ca();
  Start();

  auto client = Connect();
  client->Send(Post("status=tunnelled"));
  ASSERT_TRUE(client->WaitFor(kApiReply)) << AllOutcomes();
  EXPECT_TRUE(client->WaitClosed());
  const QByteArray authority =
      QByteArray::fromStdString(config.api.host + ":" + std::to_string(api->Port()));
  EXPECT_EQ(proxy.requestLines, std::vector<QByteArray>{"CONNECT " + authority + " HTTP/1.1"});
  ASSERT_EQ(api->connections.size(), 1u);
  EXPECT_EQ(api->connections[0]->encrypted, https);
  const QByteArray scheme = https ? "https://" : "http://";
  EXPECT_TRUE(api->connections[0]->received.startsWith("POST " + scheme + authority +
                                                       "/1/statuses/update.xml HTTP/1.1\r\n"))
      << api->connections[0]->received.toStdString();
  EXPECT_TRUE(api->connections[0]->received.contains("status=tunnelled"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, TunnelTest,
                         testing::Values(TunnelCase{"Https", true}, TunnelCase{"Http", false}),
                         test::CaseName());

TEST_F(TlsTest, ProxyRefusingTheTunnelAnswers501) {
  auto api = TlsServer("localhost");
  ConnectProxy proxy(/*tunnel=*/false);
  config.api = ApiOrigin{true, "localhost", api->Port()};
  config.httpProxy = HostPort{"127.0.0.1", proxy.Port()};
  Start();

  auto client = Connect();
  client->Send(Post("status=refused"));
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_EQ(proxy.requestLines.size(), 1u);
  EXPECT_TRUE(api->connections.empty());
  EXPECT_EQ(OutcomesWith("the HTTP proxy refused the tunnel: HTTP/1.1 407 Proxy Authentication "
                         "Required; answered 501")
                .size(),
            1u)
      << AllOutcomes();
  EXPECT_EQ(twitterStatus, std::vector<QString>{"Error"});
}

// ---- Calls of the proxy's own (--authorize, --check) ------------------------------------

// A call names its own URL, on another host than the API's, and takes the
// forward's way there: one CONNECT through the HTTP proxy, TLS checked
// against the URL's host with the CA file's trust; the reply comes back whole
// and nothing goes to the send log, which holds the clients' requests.
TEST_F(TlsTest, ACallGoesToItsOwnUrlThroughTheTunnel) {
  auto tokens = TlsServer("localhost");
  ConnectProxy proxy(/*tunnel=*/true);
  config.api = ApiOrigin{true, "api.invalid", 443};
  config.httpProxy = HostPort{"127.0.0.1", proxy.Port()};
  config.extraCaCertificates = pki_->Ca();
  Start();

  ApiCall call;
  call.method = "POST";
  call.url = AbsoluteUrl{ApiOrigin{true, "localhost", tokens->Port()}, "/oauth/request_token", ""};
  call.withoutToken = true;
  call.callback = "oob";
  std::optional<ApiResult> result;
  engine->CallApi(call, [&](ApiResult done) { result = std::move(done); });
  // A POST with an empty body: the head is the whole request.
  ASSERT_TRUE(WaitUntil([&] {
    return !tokens->connections.empty() && tokens->connections[0]->received.endsWith("\r\n\r\n");
  })) << AllOutcomes();
  tokens->connections[0]->Answer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\noauth\r\n6\r\n_token\r\n0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return result.has_value(); })) << AllOutcomes();

  ASSERT_TRUE(result->reply) << result->failure;
  EXPECT_EQ(result->reply->status, 200);
  EXPECT_EQ(result->reply->body, "oauth_token");
  const QByteArray authority = "localhost:" + QByteArray::number(tokens->Port());
  EXPECT_EQ(proxy.requestLines, std::vector<QByteArray>{"CONNECT " + authority + " HTTP/1.1"});
  ASSERT_EQ(tokens->connections.size(), 1u);
  const QByteArray& sent = tokens->connections[0]->received;
  EXPECT_TRUE(sent.startsWith("POST /oauth/request_token HTTP/1.1\r\nHost: " + authority + "\r\n"))
      << sent.toStdString();
  EXPECT_TRUE(sent.contains("oauth_callback=\"oob\"")) << sent.toStdString();
  EXPECT_FALSE(sent.contains("oauth_token=")) << sent.toStdString();
  EXPECT_TRUE(sent.endsWith("Content-Length: 0\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(LogText(), "<no log>");
}

// A failed call says why in the words a failed forward's outcome line does.
TEST_F(TlsTest, ACallThatCannotConnectSaysWhyAsAForwardWould) {
  auto other = TlsServer("other");  // a name that is not the URL's
  config.api = ApiOrigin{true, "localhost", other->Port()};
  Start();

  ApiCall call;
  call.url = AbsoluteUrl{config.api, "/2/users/me", ""};
  std::optional<ApiResult> result;
  engine->CallApi(call, [&](ApiResult done) { result = std::move(done); });
  ASSERT_TRUE(WaitUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->reply);

  auto client = Connect();
  client->Send(Post("status=same words"));
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  const std::vector<QString> lines = OutcomesWith("connection error: ");
  ASSERT_EQ(lines.size(), 1u) << AllOutcomes();
  EXPECT_EQ(lines[0].toStdString(), "connection error: " + result->failure + "; answered 501");
  EXPECT_NE(result->failure.find("(TLS: "), std::string::npos) << result->failure;
}

}  // namespace
}  // namespace pellix::proxy::enginetest
