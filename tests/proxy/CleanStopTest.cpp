// The proxy program's clean stop over real sockets: the program runs as the
// user unit would run it (no arguments, the unit's Environment= lines, the
// settings in a temporary XDG_CONFIG_HOME) and forwards to an API server in
// this test that answers only when told to.
// The settings file names that server (API_URL).

#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <memory>
#include <string>

#include "common/Base64.h"
#include "tests/proxy/ProxyProgram.h"
#include "tests/support/InProcessApiServer.h"
#include "tests/support/LocalClient.h"
#include "tests/support/NamedCases.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using test::InProcessApiServer;
using test::LocalClient;
using test::PrintTo;
using test::WaitUntil;

const QByteArray kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

QByteArray Post() {
  const QByteArray body = "status=hello";
  return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
         QByteArray::fromStdString(Base64Text("user:pass")) +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The program forwards to an API server in this test that answers only when told to.
class CleanStopTest : public ProxyProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.isListening());
    ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() +
                                          "[SYSTEM]\r\nPORT=0\r\nAPI_URL=http://127.0.0.1:" +
                                          QByteArray::number(api_.Port()) + "\r\n"));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    ASSERT_TRUE(WaitUntil([this] { return errors_.contains("listening on port") || finished_; }));
    const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(errors_));
    ASSERT_TRUE(match.hasMatch()) << errors_.toStdString();
    port_ = static_cast<quint16>(match.captured(1).toUInt());
  }

  // A post the proxy has forwarded and the API server holds.
  std::unique_ptr<LocalClient> PostInFlight() {
    auto client = std::make_unique<LocalClient>(port_);
    client->Send(Post());
    EXPECT_TRUE(WaitUntil([this] {
      return !api_.connections.empty() && api_.connections[0]->received.contains("status=hello");
    })) << errors_.toStdString();
    return client;
  }

  // The reply to the post held, then the close once it has left.
  void Answer() { api_.connections[0]->Answer(kReply); }

  InProcessApiServer api_;
  quint16 port_ = 0;
};

struct SignalCase {
  const char* name;
  int signalNumber;
};

class StopWhenIdleTest : public CleanStopTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(StopWhenIdleTest, ExitsZeroAtOnceWithOneLine) {
  const SignalCase& c = GetParam();
  Signal(c.signalNumber);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains(QByteArray(c.name) + ": stopped")) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhenIdleTest,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                         SignalCase{"SIGINT", SIGINT}),
                         test::CaseName());

TEST_F(CleanStopTest, ReplyUnderWayStillReachesTheClientThenExitsZero) {
  auto client = PostInFlight();
  Signal(SIGTERM);
  ASSERT_TRUE(WaitForLine("SIGTERM: no longer accepting")) << errors_.toStdString();

  // No new connection is taken while the old one finishes.
  LocalClient late(port_);
  EXPECT_TRUE(WaitUntil([&] { return late.error != QAbstractSocket::UnknownSocketError; }));
  EXPECT_EQ(late.error, QAbstractSocket::ConnectionRefusedError);
  EXPECT_FALSE(finished_);

  Answer();
  ASSERT_TRUE(WaitUntil([&] { return client->closed; }));
  EXPECT_EQ(client->data, kReply);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
}

TEST_F(CleanStopTest, SecondSignalEndsItAtOnceByThatSignal) {
  auto client = PostInFlight();
  Signal(SIGTERM);
  ASSERT_TRUE(WaitForLine("SIGTERM: no longer accepting")) << errors_.toStdString();
  Signal(SIGINT);
  ASSERT_TRUE(WaitFinished());
  // Killed by the signal's default action: a shell sees 128 + 2.
  EXPECT_EQ(proxy_.exitStatus(), QProcess::CrashExit);
  EXPECT_TRUE(errors_.contains("second signal")) << errors_.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return client->closed; }));
  EXPECT_TRUE(client->data.isEmpty());
}

}  // namespace
}  // namespace pellix::proxy
