// The engine's part of a clean stop, in this process over loopback sockets:
// after StopListening() it stays Busy() while a forward is under way or a
// reply has not wholly left for its client, and says drained() once neither
// holds. The program-level stop is in CleanStopTest.cpp.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QTcpSocket>
#include <csignal>
#include <memory>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/engine/CleanStop.h"
#include "proxy/engine/ProxyEngine.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/InProcessApiServer.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using test::InProcessApiServer;
using test::WaitUntil;

QByteArray Post() {
  const QByteArray body = "status=hello";
  return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
         QByteArray::fromStdString(Base64Text("user:pass")) +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray Reply(qsizetype bodySize) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n" +
         QByteArray(bodySize, 'x');
}

class EngineStopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.isListening());

    EngineConfig config;
    config.IdPassDigest = Md5Hex(Base64Text("user:pass").c_str());
    config.api = ApiOrigin{false, "127.0.0.1", api_.Port()};
    config.time = &time_;
    engine_ = std::make_unique<ProxyEngine>(config);
    const Status listening = engine_->Listen(QHostAddress::LocalHost, 0);
    ASSERT_TRUE(listening) << listening.error();
    QObject::connect(engine_.get(), &ProxyEngine::drained, [this] { ++drained_; });
    QObject::connect(engine_.get(), &ProxyEngine::twitterStatus, [this](const QString& caption) {
      if (caption.startsWith(QLatin1String("wait"))) upstreamClosed_ = true;
    });
    QObject::connect(engine_.get(), &ProxyEngine::serverStatus, [this](const QString& caption) {
      if (caption.startsWith(QLatin1String("wait"))) clientGone_ = true;
    });

    client_.connectToHost(QHostAddress::LocalHost, engine_->ServerPort());
    QObject::connect(&client_, &QTcpSocket::disconnected, [this] { clientClosed_ = true; });
  }

  // The client's post has reached the API server, which holds it.
  void PostInFlight() {
    client_.write(Post());
    ASSERT_TRUE(WaitUntil([this] {
      return !api_.connections.empty() && api_.connections[0]->received.contains("status=hello");
    }));
  }

  // The reply, then the close once it has left.
  void Answer(const QByteArray& reply) { api_.connections[0]->Answer(reply); }

  test::FakeTime time_;
  InProcessApiServer api_;
  std::unique_ptr<ProxyEngine> engine_;
  QTcpSocket client_;
  int drained_ = 0;
  bool upstreamClosed_ = false;
  bool clientGone_ = false;  // as the engine sees it
  bool clientClosed_ = false;
};

// More than the kernel's socket buffers hold (a few MB on loopback), so the
// engine holds some of it until the client reads.
TEST_F(EngineStopTest, BusyUntilALargeReplyHasLeftForASlowClient) {
  const QByteArray reply = Reply(12 * 1024 * 1024);
  client_.setReadBufferSize(1);  // Qt stops reading from the kernel
  PostInFlight();
  engine_->StopListening();
  EXPECT_TRUE(engine_->Busy());

  Answer(reply);
  // Held for the client up to the engine's bound; the rest waits upstream.
  ASSERT_TRUE(WaitUntil([this] { return engine_->HeldReplyBytes() > 256 * 1024; }));
  EXPECT_TRUE(engine_->Busy()) << "part of the reply is still held";
  EXPECT_EQ(drained_, 0);

  client_.setReadBufferSize(0);
  QByteArray received;
  QObject::connect(&client_, &QTcpSocket::readyRead, [&] { received += client_.readAll(); });
  received += client_.readAll();
  ASSERT_TRUE(WaitUntil([this] { return drained_ > 0; }));
  EXPECT_FALSE(engine_->Busy());
  ASSERT_TRUE(WaitUntil([this] { return clientClosed_; }));
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_EQ(drained_, 1);
}

TEST_F(EngineStopTest, ForwardWhoseClientLeftStillCountsUntilTheApiServerAnswers) {
  PostInFlight();
  engine_->StopListening();
  // Gone for good: a reset, which the engine cannot take for a half-close.
  const linger reset{1, 0};
  setsockopt(int(client_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client_.abort();
  // The forward goes on without the client.
  ASSERT_TRUE(WaitUntil([this] { return clientGone_; }));
  EXPECT_TRUE(engine_->Busy());
  EXPECT_EQ(drained_, 0);

  Answer(Reply(2));
  ASSERT_TRUE(WaitUntil([this] { return drained_ > 0; }));
  EXPECT_FALSE(engine_->Busy());
}

// ---- The stop's grace --------------------------------------------------------------------

// A reply that never comes is cut short once the grace has passed: the second
// line, and the end, come then and not before.
TEST_F(EngineStopTest, ReplyThatNeverComesIsCutShortAfterTheGrace) {
  PostInFlight();
  QStringList lines;
  int finished = 0;
  StopEngine(
      *engine_, SIGTERM, kStopGrace, [&](const QString& line) { lines += line; },
      [&] { ++finished; }, time_);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("SIGTERM: no longer accepting")) << lines[0].toStdString();
  time_.Advance(kStopGrace - std::chrono::milliseconds(1));
  EXPECT_EQ(finished, 0);
  time_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].contains("cut short")) << lines[1].toStdString();
  // The drain that follows does not end the stop twice.
  Answer(Reply(2));
  ASSERT_TRUE(WaitUntil([this] { return drained_ > 0; }));
  EXPECT_EQ(finished, 1);
}

TEST_F(EngineStopTest, DrainBeforeTheGraceEndsTheStopOnce) {
  PostInFlight();
  int finished = 0;
  StopEngine(
      *engine_, SIGINT, kStopGrace, [](const QString&) {}, [&] { ++finished; }, time_);
  Answer(Reply(2));
  ASSERT_TRUE(WaitUntil([&] { return finished > 0; }));
  time_.Advance(kStopGrace);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(time_.Pending(), 0u);
}

}  // namespace
}  // namespace pellix::proxy
