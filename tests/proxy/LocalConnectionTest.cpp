// The end of a local connection after our reply: our end of sending closes
// once the reply is out, and the client's own close is awaited for
// LocalConnection::kLinger at most, on an alarm of the engine's time source.
// The client is the other end of a socket pair, read and closed by hand.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QObject>
#include <chrono>
#include <memory>
#include <string>

#include "proxy/engine/LocalConnection.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using namespace std::chrono_literals;

class LingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_ = pair[1];
    connection_ = std::make_unique<LocalConnection>(pair[0], time_);
    QObject::connect(connection_.get(), &LocalConnection::closed, [this] { ++closed_; });
  }

  void TearDown() override {
    connection_.reset();
    if (client_ >= 0) ::close(client_);
  }

  // Replies and closes for sending; true once the client has read the reply
  // and the end after it.
  bool ReplyAndEnd(const std::string& reply) {
    connection_->Write(reply);
    connection_->CloseWhenWritten();
    std::string got;
    return test::WaitUntil([&] {
      char buffer[256];
      ssize_t n = 0;
      while ((n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
      }
      return n == 0 && got == reply;
    });
  }

  test::FakeTime time_;
  int client_ = -1;
  std::unique_ptr<LocalConnection> connection_;
  int closed_ = 0;
};

TEST_F(LingerTest, AClientThatNeverClosesIsClosedOnceTheLingerIsOver) {
  ASSERT_TRUE(ReplyAndEnd("HTTP/1.1 401 Unauthorized\r\n\r\n"));
  EXPECT_EQ(closed_, 0);
  time_.Advance(LocalConnection::kLinger - 1ms);
  EXPECT_EQ(closed_, 0);
  time_.Advance(1ms);
  EXPECT_EQ(closed_, 1);
}

TEST_F(LingerTest, TheClientsCloseEndsItWithoutTheAlarm) {
  ASSERT_TRUE(ReplyAndEnd("HTTP/1.1 200 OK\r\n\r\n"));
  // What the client still sends while we wait is read and dropped.
  ASSERT_EQ(::send(client_, "late", 4, MSG_NOSIGNAL), 4);
  ::close(client_);
  client_ = -1;
  ASSERT_TRUE(test::WaitUntil([&] { return closed_ == 1; }));
  EXPECT_EQ(time_.Pending(), 0u);
  time_.Advance(LocalConnection::kLinger);
  EXPECT_EQ(closed_, 1);
}

}  // namespace
}  // namespace pellix::proxy
