#pragma once
// What the engine tests over real loopback sockets share: the requests they
// send, and a fixture that starts the engine and records every signal it
// gives. EngineTest adds an API server inside the test, which the engine
// forwards to.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/routes/RequestRules.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/InProcessApiServer.h"
#include "tests/support/Joined.h"
#include "tests/support/LocalClient.h"
#include "tests/support/NamedCases.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy::enginetest {

using pellix::test::InProcessApiServer;
using pellix::test::LocalClient;
using pellix::test::LocalReplyBytes;
using pellix::test::TempFolder;
using pellix::test::WaitUntil;

using namespace std::chrono_literals;

inline QByteArray Base64(std::string_view text) {
  return QByteArray::fromStdString(Base64Text(text));
}

inline const QByteArray kGoodCredential = Base64("user:pass");

// A status update as curl and HTTP libraries send it: Content-Length, and
// nothing after the body.
inline QByteArray Post(const QByteArray& body, const QByteArray& credential = kGoodCredential,
                       const QByteArray& version = "HTTP/1.1") {
  return "POST /1/statuses/update.xml " + version + "\r\nHost: localhost\r\nAuthorization: Basic " +
         credential + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

inline const QByteArray kApiReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The USER section scripts/fake_api_server.py reads the keys from.
inline QByteArray UserSection(const EngineConfig& config) {
  return QByteArray::fromStdString("[USER]\r\nConsumer_key=" + config.ConsumerKey +
                                   "\r\nConsumer_secret=" + config.ConsumerSecret +
                                   "\r\nAccess_Token=" + config.AccessToken +
                                   "\r\nAccess_Token_Secret=" + config.AccessTokenSecret + "\r\n");
}

inline ClockReading FixedClock() {
  return {1300000000000, 9 * 3600};
}

class EngineFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Valid());
    config.ConsumerKey = "consumer-key-7Q";
    config.ConsumerSecret = "consumer-secret-9Z";
    config.AccessToken = "access-token-4K";
    config.AccessTokenSecret = "token-secret-2W";
    config.IdPassDigest = Md5Hex(Base64Text("user:pass").c_str());
    config.sendLogPath = LogPath().toStdString();
    config.clock = FixedClock;
    // No wait of the engine passes unless the test moves the time on.
    config.time = &time;
  }

  QString LogPath() const { return dir.FilePath(QStringLiteral("log.txt")); }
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
    QObject::connect(e, &ProxyEngine::twitterSendCleared, [this] { sendLines.clear(); });
    QObject::connect(e, &ProxyEngine::twitterSendLine,
                     [this](const QByteArray& b) { sendLines.push_back(b); });
    QObject::connect(e, &ProxyEngine::bodyShown, [this](const QByteArray& b) { body = b; });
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
  bool OutcomeStartsWith(const QString& prefix) const {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [&](const QString& line) { return line.startsWith(prefix); });
  }
  bool WaitForOutcome(const QString& text) {
    return WaitUntil([&] { return !OutcomesWith(text).empty(); });
  }
  std::string AllOutcomes() const {
    std::string all;
    for (const QString& line : outcomes) all += line.toStdString() + "\n";
    return all;
  }

  // Bytes of the client's the engine has read.
  qsizetype ReceivedBytes() const {
    qsizetype n = 0;
    for (const QByteArray& piece : serverReceived) n += piece.size();
    return n;
  }

  // The fake API server (scripts/fake_api_server.py) with options, judging
  // signatures by the keys of settingsText (by default the engine's own), and
  // the engine's API set to it. Call under ASSERT_NO_FATAL_FAILURE.
  void StartFakeApi(const QStringList& options = {}, const QByteArray& settingsText = {}) {
    const QString settings = dir.FilePath(QStringLiteral("settings.ini"));
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(settingsText.isEmpty() ? UserSection(config) : settingsText);
    file.close();
    server = std::make_unique<test::FakeApiServerProcess>(settings, options);
    ASSERT_TRUE(server->WaitListening()) << "the fake API server did not start";
    config.api = ApiOrigin{false, "127.0.0.1", server->Port()};
  }

  TempFolder dir;
  test::FakeTime time;
  EngineConfig config;
  std::vector<QString> serverStatus, twitterStatus, outcomes;
  std::vector<QByteArray> serverReceived, sendLines, twitterReceived;
  QByteArray body;
  int clientsConnected = 0;
  std::unique_ptr<ProxyEngine> engine;
  std::unique_ptr<test::FakeApiServerProcess> server;  // once StartFakeApi has run
};

inline const QByteArray kUsersMeReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 57\r\n\r\n"
    R"({"data":{"id":"4242","name":"API Name","username":"api"}})";

// The engine forwarding to a plain API server inside the test.
class EngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(api.isListening());
    config.api = ApiOrigin{false, "127.0.0.1", api.Port()};
    // x-v2 asks who the account is before a post; the tests script the rest.
    api.usersMeReply = kUsersMeReply;
  }

  InProcessApiServer api;
};

}  // namespace pellix::proxy::enginetest
