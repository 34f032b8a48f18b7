// Who may connect, over loopback: a client outside ALLOW is answered 403
// before its request is read, and a client guessing the credential is held
// back with 429 while another address is served.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QHostAddress>
#include <QProcess>
#include <QSslSocket>
#include <QStandardPaths>

#include "common/ListenAddresses.h"
#include "proxy/engine/TlsFront.h"
#include "proxy/rules/ClientPolicy.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/Programs.h"
#include "tests/support/TestPki.h"

namespace pellix::proxy::enginetest {
namespace {

QByteArray Joined(const std::vector<std::string>& texts) {
  return test::JoinedBytes(texts);
}

AllowList Allowing(std::string_view value) {
  Result<AllowList> list = ParseAllowList(value);
  EXPECT_TRUE(list) << list.error();
  return list ? *list : AllowList{};
}

TEST_F(EngineTest, ClientOutsideAllowGets403AndNothingGoesUpstream) {
  config.allow = Allowing("10.0.0.0/8,::1");  // not 127.0.0.1
  Start();
  for (int i = 0; i < 2; ++i) {
    // Refused before it counts as connected: no label, no memo cleared.
    LocalClient client(engine->ServerPort());
    client.Send(Post("status=outsider"));
    EXPECT_TRUE(client.WaitFor(Joined(ForbiddenReplyTexts())));
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(clientsConnected, 0);
  EXPECT_TRUE(api.connections.empty());
  // Nothing of the request was read: not shown, no credential judged.
  EXPECT_EQ(ReceivedBytes(), 0);
  EXPECT_TRUE(OutcomesWith("wrong credential").empty()) << AllOutcomes();
  EXPECT_TRUE(OutcomesWith("accepted").empty()) << AllOutcomes();
  // One line a minute for the address, naming ALLOW.
  const std::vector<QString> lines = OutcomesWith("outside ALLOW");
  ASSERT_EQ(lines.size(), 1u) << AllOutcomes();
  EXPECT_TRUE(lines[0].contains("127.0.0.1")) << lines[0].toStdString();
  time.Advance(61s);
  LocalClient later(engine->ServerPort());
  EXPECT_TRUE(later.WaitFor(Joined(ForbiddenReplyTexts())));
  EXPECT_EQ(OutcomesWith("outside ALLOW").size(), 2u) << AllOutcomes();
}

TEST_F(EngineTest, ReloadedAllowAppliesToTheNextClient) {
  config.allow = Allowing("10.0.0.0/8");
  Start();
  LocalClient refused(engine->ServerPort());
  EXPECT_TRUE(refused.WaitFor(Joined(ForbiddenReplyTexts())));
  EngineConfig reloaded = config;
  reloaded.allow = Allowing("any");
  engine->Reload(reloaded);
  auto client = Connect();
  client->Send(Post("status=let in"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
}

TEST_F(EngineTest, SixthWrongCredentialGets429WhileAnotherAddressIsServed) {
  Start();
  const QByteArray wrong = Base64("user:guess");
  const QByteArray refused = LocalReplyBytes(LocalReply::WrongCredential);
  for (int i = 0; i < 5; ++i) {
    auto client = Connect();
    client->Send(Post("status=guess", wrong));
    EXPECT_TRUE(client->WaitFor(refused)) << i;
  }
  // The fifth started the hold; the sixth is not checked.
  EXPECT_EQ(OutcomesWith("guessing: ").size(), 1u) << AllOutcomes();
  {
    auto client = Connect();
    client->Send(Post("status=sixth", wrong));
    EXPECT_TRUE(client->WaitFor(Joined(TooManyRequestsReplyTexts(60s))));
    EXPECT_TRUE(client->WaitClosed());
  }
  // The right credential from the held address is not checked either.
  time.Advance(30s);
  {
    auto client = Connect();
    client->Send(Post("status=right but held"));
    EXPECT_TRUE(client->WaitFor(Joined(TooManyRequestsReplyTexts(30s))));
  }
  const std::vector<QString> held = OutcomesWith("(429)");
  ASSERT_EQ(held.size(), 2u) << AllOutcomes();
  EXPECT_TRUE(held[0].contains("127.0.0.1")) << held[0].toStdString();
  for (const QString& line : outcomes) {
    EXPECT_FALSE(line.contains(wrong)) << line.toStdString();
    EXPECT_FALSE(line.contains(kGoodCredential)) << line.toStdString();
  }

  // Another address is served meanwhile.
  const int before = clientsConnected;
  LocalClient other(engine->ServerPort(), QHostAddress(QStringLiteral("127.0.0.2")),
                    QHostAddress(QHostAddress::LocalHost));
  ASSERT_TRUE(WaitUntil([&] { return clientsConnected > before; }));
  other.Send(Post("status=from elsewhere"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(other.WaitFor(kApiReply));

  // After the hold, the right credential posts.
  time.Advance(31s);
  auto client = Connect();
  client->Send(Post("status=after the hold"));
  upstream = api.WaitForRequest(1);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
}

TEST_F(EngineTest, MissingCredentialsAreNotCountedAsGuesses) {
  Start();
  const QByteArray bare =
      "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\n"
      "status=x";
  for (int i = 0; i < 8; ++i) {
    auto client = Connect();
    client->Send(bare);
    EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::MissingCredential))) << i;
  }
  EXPECT_TRUE(OutcomesWith("guessing: ").empty()) << AllOutcomes();
  auto client = Connect();
  client->Send(Post("status=still served"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
}

// ---- A client from a global address ---------------------------------------------------

// A network namespace of the test's own, joined to this one by a veth pair:
// inside it, a global address of RFC 5737's documentation range (and nothing
// else); on this side, a private address for the proxy to listen on. Needs
// root and the ip command; skipped otherwise.
class GlobalClientTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
      GTEST_SKIP() << "needs root and the ip command";
    }
    name_ = QStringLiteral("pellix%1").arg(::getpid());
    const QString here = name_ + "h";
    const QString there = name_ + "n";
    const std::vector<QStringList> steps = {
        {"netns", "add", name_},
        {"link", "add", here, "type", "veth", "peer", "name", there},
        {"link", "set", there, "netns", name_},
        {"addr", "add", QString(kProxySide) + "/32", "dev", here},
        {"link", "set", here, "up"},
        {"route", "add", QString(kClientSide) + "/32", "dev", here},
        {"-n", name_, "addr", "add", QString(kClientSide) + "/32", "dev", there},
        {"-n", name_, "link", "set", there, "up"},
        {"-n", name_, "link", "set", "lo", "up"},
        {"-n", name_, "route", "add", QString(kProxySide) + "/32", "dev", there, "src",
         kClientSide},
    };
    made_ = true;
    for (const QStringList& step : steps) {
      const test::ProcessResult result = test::RunProgram(QStringLiteral("ip"), step);
      ASSERT_EQ(result.exitCode, 0)
          << "ip " << step.join(' ').toStdString() << ": " << result.errors.toStdString();
    }
  }
  void TearDown() override {
    if (made_) {
      test::RunProgram(QStringLiteral("ip"), {"link", "del", name_ + "h"});
      test::RunProgram(QStringLiteral("ip"), {"netns", "del", name_});
    }
    EngineTest::TearDown();
  }

  // curl from inside the namespace to the proxy's address there.
  test::CurlResult PostFromOutside() {
    return test::RunProgram(QStringLiteral("ip"),
                            QStringList{"netns", "exec", name_, "curl"} +
                                test::CurlTransferOptions() +
                                QStringList{"-u", "user:pass", "-d", "status=from afar",
                                            QStringLiteral("http://%1:%2/1/statuses/update.xml")
                                                .arg(kProxySide)
                                                .arg(engine->ServerPort())});
  }

  static constexpr const char* kProxySide = "10.251.0.1";
  static constexpr const char* kClientSide = "198.51.100.7";
  QString name_;
  bool made_ = false;
};

TEST_F(GlobalClientTest, Gets403AndIsServedWithAllowAny) {
  Start();
  ASSERT_TRUE(engine->ListenAnew(std::vector<IpAddress>{*ParseIpAddress(kProxySide)}, 0));
  api.onRequest = [](InProcessApiServer::Connection& c) { c.Answer(kApiReply); };
  const test::CurlResult refused = PostFromOutside();
  EXPECT_TRUE(refused.output.startsWith("HTTP/1.1 403 Forbidden\r\n"))
      << refused.output.toStdString() << refused.errors.toStdString();
  EXPECT_TRUE(api.connections.empty());
  EXPECT_EQ(OutcomesWith("client 198.51.100.7 is outside ALLOW").size(), 1u) << AllOutcomes();

  EngineConfig open = config;
  open.allow = Allowing("any");
  engine->Reload(open);
  const test::CurlResult served = PostFromOutside();
  EXPECT_EQ(test::BodyOf(served.output), "ok") << served.output.toStdString();
  EXPECT_EQ(api.connections.size(), 1u);
}

// ---- LISTEN -----------------------------------------------------------------------------

class ListenTest : public EngineTest {
 protected:
  // Whether a post to address on the engine's port is served.
  bool Served(const char* address) {
    LocalClient client(engine->ServerPort(), QHostAddress(),
                       QHostAddress(QString::fromLatin1(address)));
    client.Send(Post("status=served"));
    return client.WaitFor(kApiReply);
  }
  bool Refused(const char* address) {
    LocalClient client(engine->ServerPort(), QHostAddress(),
                       QHostAddress(QString::fromLatin1(address)));
    return WaitUntil([&] { return client.error == QAbstractSocket::ConnectionRefusedError; });
  }
  std::vector<IpAddress> Addresses(std::string_view value) {
    Result<std::vector<IpAddress>> addresses = ParseListenValue(value);
    EXPECT_TRUE(addresses) << addresses.error();
    return addresses ? *addresses : std::vector<IpAddress>{};
  }
};

TEST_F(ListenTest, ReloadOpensTheNewAddressesAndKeepsTheOldWhenOneCannotBeOpened) {
  Start();
  api.onRequest = [](InProcessApiServer::Connection& c) { c.Answer(kApiReply); };
  const quint16 port = engine->ServerPort();
  ASSERT_TRUE(engine->ListenAnew(Addresses("127.0.0.1,127.0.0.2"), port));
  EXPECT_TRUE(Served("127.0.0.1"));
  EXPECT_TRUE(Served("127.0.0.2"));
  EXPECT_TRUE(Refused("127.0.0.3"));

  // RFC 5737's documentation range is no address of this machine.
  const Status refused = engine->ListenAnew(Addresses("127.0.0.1,192.0.2.7"), port);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("192.0.2.7 is not an address of this machine"), std::string::npos)
      << refused.error();
  EXPECT_TRUE(Served("127.0.0.2"));

  // Every address, then one again: each overlaps the other on the same port.
  ASSERT_TRUE(engine->ListenAnew(std::vector<IpAddress>{}, port));
  EXPECT_EQ(engine->ServerPort(), port);
  EXPECT_TRUE(Served("127.0.0.3"));
  ASSERT_TRUE(engine->ListenAnew(Addresses("127.0.0.1"), port));
  EXPECT_TRUE(Served("127.0.0.1"));
  EXPECT_TRUE(Refused("127.0.0.3"));
}

// ---- The TLS listener ------------------------------------------------------------------

class TlsListenerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend";
    ASSERT_TRUE(pki.MakeCa() && pki.MakeServer("proxy", "DNS:localhost,IP:127.0.0.1"))
        << pki.Errors();
  }

  void StartWithTls() {
    Start();
    Result<QSslConfiguration> tls = ServerTlsConfiguration(pki.Path("proxy.pem").toStdString(),
                                                           pki.Path("proxy.key").toStdString());
    ASSERT_TRUE(tls) << tls.error();
    const Status listening = engine->ListenTls({IpV4(0x7f000001)}, 0, *tls);
    ASSERT_TRUE(listening) << listening.error();
    ASSERT_NE(engine->TlsPort(), 0);
  }

  // curl posting to url; its output once it has ended.
  QByteArray Curl(const QString& url, const QStringList& more = {}) {
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{"-s", "--max-time", "20", "-u", "user:pass", "-d", "status=over-TLS"} +
                   more + QStringList{url});
    if (!WaitUntil([&] { return curl.state() == QProcess::NotRunning; })) return "<running>";
    exitCode = curl.exitCode();
    return curl.readAllStandardOutput();
  }

  test::TestPki pki;
  int exitCode = -1;
};

TEST_F(TlsListenerTest, CurlPostsOverTlsAndPlainHttpStillWorks) {
  StartWithTls();
  api.onRequest = [](InProcessApiServer::Connection& c) { c.Answer(kApiReply); };
  const QStringList trust{"--cacert", pki.CaFile()};
  EXPECT_EQ(
      Curl(QStringLiteral("https://localhost:%1/1/statuses/update.xml").arg(engine->TlsPort()),
           trust + QStringList{"--resolve",
                               QStringLiteral("localhost:%1:127.0.0.1").arg(engine->TlsPort())}),
      "ok");
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(api.connections.size(), 1u);
  EXPECT_TRUE(api.connections[0]->received.contains("status=over-TLS"))
      << api.connections[0]->received.toStdString();
  EXPECT_EQ(
      Curl(QStringLiteral("http://127.0.0.1:%1/1/statuses/update.xml").arg(engine->ServerPort())),
      "ok");
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(OutcomesWith("TLS: ").empty()) << AllOutcomes();
}

// A reload reads the files again and keeps the port's socket.
TEST_F(TlsListenerTest, ListenedAnewWithARenewedCertificateOnTheSamePort) {
  StartWithTls();
  api.onRequest = [](InProcessApiServer::Connection& c) { c.Answer(kApiReply); };
  const quint16 port = engine->TlsPort();
  // Only the renewed certificate names renewed.test.
  ASSERT_TRUE(pki.MakeServer("renewed", "DNS:renewed.test")) << pki.Errors();
  Result<QSslConfiguration> renewed = ServerTlsConfiguration(pki.Path("renewed.pem").toStdString(),
                                                             pki.Path("renewed.key").toStdString());
  ASSERT_TRUE(renewed) << renewed.error();
  const QStringList byName{"--cacert", pki.CaFile(), "--resolve",
                           QStringLiteral("renewed.test:%1:127.0.0.1").arg(port)};
  const QString url = QStringLiteral("https://renewed.test:%1/1/statuses/update.xml").arg(port);
  Curl(url, byName);
  EXPECT_EQ(exitCode, 60);  // the certificate in use does not name it
  ASSERT_TRUE(engine->ListenTls({IpV4(0x7f000001)}, port, *renewed));
  EXPECT_EQ(engine->TlsPort(), port);
  EXPECT_EQ(Curl(url, byName), "ok");
  EXPECT_EQ(exitCode, 0);
  engine->CloseTls();
  EXPECT_EQ(engine->TlsPort(), 0);
  Curl(url, byName);
  EXPECT_EQ(exitCode, 7);  // could not connect
}

TEST_F(TlsListenerTest, WrongCredentialOverTlsCountsAsOnPlain) {
  StartWithTls();
  const QStringList trust{"--cacert", pki.CaFile(), "-u", "user:guess"};
  const QString url =
      QStringLiteral("https://127.0.0.1:%1/1/statuses/update.xml").arg(engine->TlsPort());
  for (int i = 0; i < 5; ++i) Curl(url, trust);
  const QByteArray held = Curl(url, trust + QStringList{"-i"});
  EXPECT_TRUE(held.startsWith("HTTP/1.1 429 Too Many Requests\r\n")) << held.toStdString();
  EXPECT_TRUE(held.contains("\r\nRetry-After: 60\r\n")) << held.toStdString();
  EXPECT_TRUE(api.connections.empty());
}

TEST_F(TlsListenerTest, EachPortSaysWhenSpokenToInTheOthersProtocol) {
  StartWithTls();
  // Plain HTTP to the TLS port.
  LocalClient plain(engine->TlsPort());
  plain.Send(Post("status=plain"));
  EXPECT_TRUE(WaitUntil(
      [&] { return plain.closed || plain.error != QAbstractSocket::UnknownSocketError; }));
  EXPECT_TRUE(plain.data.isEmpty());
  ASSERT_TRUE(WaitForOutcome("plain HTTP from 127.0.0.1 on the TLS port"));
  // A TLS handshake to the plain port.
  QSslSocket tls;
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  tls.connectToHostEncrypted(QStringLiteral("127.0.0.1"), engine->ServerPort());
  EXPECT_TRUE(WaitUntil([&] { return tls.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(tls.isEncrypted());
  ASSERT_TRUE(WaitForOutcome("a TLS handshake from 127.0.0.1 on the plain port"));
  EXPECT_EQ(OutcomesWith("TLS: ").size(), 2u) << AllOutcomes();
  EXPECT_TRUE(api.connections.empty());
}

// The 403 goes out as soon as the handshake is done, before the request: a
// client that has not sent it yet reads it whole, and then the close.
TEST_F(TlsListenerTest, OutsiderGets403OverTlsToo) {
  config.allow = Allowing("10.0.0.0/8");
  StartWithTls();
  QSslSocket client;
  QSslConfiguration trust = client.sslConfiguration();
  trust.setCaCertificates(pki.Ca());
  client.setSslConfiguration(trust);
  QByteArray reply;
  QObject::connect(&client, &QSslSocket::readyRead, [&] { reply += client.readAll(); });
  client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), engine->TlsPort());
  ASSERT_TRUE(WaitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
  reply += client.readAll();
  EXPECT_EQ(reply, Joined(ForbiddenReplyTexts()));
  EXPECT_TRUE(api.connections.empty());
  EXPECT_EQ(OutcomesWith("outside ALLOW").size(), 1u) << AllOutcomes();
}

// A TLS client that reads nothing for a while holds the API server back as a
// plain one does: the bridge stops reading from the engine once 64 KiB wait
// for the client, so the engine's own bound comes into play (it would never
// be reached with a bridge that took everything), and every byte arrives.
TEST_F(TlsListenerTest, SlowTlsClientHoldsTheApiServerBackNotTheProxysMemory) {
  constexpr std::size_t kEngineBound = 256 * 1024 + 2 * 64 * 1024;
  constexpr std::size_t kBridgeBound = 2 * 64 * 1024 + 16 * 1024;  // each way, and a record
  StartWithTls();
  QSslSocket client;
  QSslConfiguration trust = client.sslConfiguration();
  trust.setCaCertificates(pki.Ca());
  client.setSslConfiguration(trust);
  client.setReadBufferSize(1);  // Qt reads next to nothing from the kernel
  client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), engine->TlsPort());
  client.write(Post("status=big"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  const QByteArray body(64 * 1024 * 1024, 'b');
  const QByteArray reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  upstream->Write(reply);

  ASSERT_TRUE(WaitUntil([&] { return engine->HeldReplyBytes() > 256 * 1024; }))
      << "the engine never held the reply back: the bridge holds " << engine->HeldTlsBytes();
  std::size_t mostEngine = engine->HeldReplyBytes();
  std::size_t mostBridge = engine->HeldTlsBytes();
  EXPECT_GT(upstream->socket->bytesToWrite(), 0) << "the API server is held back";

  QByteArray received;
  const auto take = [&] {
    mostEngine = std::max(mostEngine, engine->HeldReplyBytes());
    mostBridge = std::max(mostBridge, engine->HeldTlsBytes());
    received += client.readAll();
  };
  QObject::connect(&client, &QSslSocket::readyRead, take);
  client.setReadBufferSize(0);
  take();
  ASSERT_TRUE(WaitUntil([&] { return received.size() >= reply.size(); }, 300s));
  EXPECT_LE(mostEngine, kEngineBound);
  EXPECT_LE(mostBridge, kBridgeBound);
  EXPECT_TRUE(received == reply);
}

}  // namespace
}  // namespace pellix::proxy::enginetest
