// Settings taken again while the engine runs: an exchange starts with the
// settings in force when its request began and keeps them to its end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <cerrno>
#include <vector>

#include "tests/proxy/EngineFixture.h"

namespace pellix::proxy::enginetest {
namespace {

class EngineReloadTest : public EngineTest {
 protected:
  // The engine's settings, sending to the second API server.
  EngineConfig ToSecondApi() const {
    EngineConfig next = config;
    next.api = ApiOrigin{false, "127.0.0.1", second.Port()};
    next.ConsumerKey = "consumer-key-after";
    return next;
  }

  InProcessApiServer second;
};

TEST_F(EngineReloadTest, APostBeforeAndAfterEachReachItsOwnServer) {
  ASSERT_TRUE(second.isListening());
  ASSERT_NO_FATAL_FAILURE(Start());

  auto before = Connect();
  before->Send(Post("status=before"));
  InProcessApiServer::Connection* first = api.WaitForRequest(0);
  ASSERT_NE(first, nullptr) << AllOutcomes();
  first->Answer(kApiReply);
  ASSERT_TRUE(before->WaitFor(kApiReply));

  engine->Reload(ToSecondApi());
  auto after = Connect();
  after->Send(Post("status=after"));
  InProcessApiServer::Connection* next = second.WaitForRequest(0);
  ASSERT_NE(next, nullptr) << AllOutcomes();
  EXPECT_TRUE(next->received.contains("status=after"));
  // Signed with the new settings' keys.
  EXPECT_TRUE(next->received.contains("oauth_consumer_key=\"consumer-key-after\""))
      << next->received.toStdString();
  next->Answer(kApiReply);
  ASSERT_TRUE(after->WaitFor(kApiReply));
  EXPECT_EQ(api.connections.size(), 1u);
}

TEST_F(EngineReloadTest, ARelayInFlightFinishesWithTheSettingsItBeganWith) {
  ASSERT_TRUE(second.isListening());
  ASSERT_NO_FATAL_FAILURE(Start());

  auto client = Connect();
  client->Send(Post("status=in flight"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr) << AllOutcomes();
  // Half the reply is out when the settings change.
  upstream->Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nha");
  ASSERT_TRUE(WaitUntil([&] { return client->data.endsWith("ha"); }));
  engine->Reload(ToSecondApi());
  upstream->Write("lf");
  EXPECT_TRUE(client->WaitFor("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhalf"));
  EXPECT_TRUE(WaitForOutcome(QStringLiteral("; exchange done"))) << AllOutcomes();
  EXPECT_TRUE(second.connections.empty());
}

// A request whose first bytes came before the reload is still one exchange
// of the old settings.
TEST_F(EngineReloadTest, ARequestBegunBeforeTheReloadKeepsTheOldSettings) {
  ASSERT_TRUE(second.isListening());
  ASSERT_NO_FATAL_FAILURE(Start());

  auto client = Connect();
  const QByteArray post = Post("status=begun");
  client->Send(post.left(20));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes() == 20; }));
  engine->Reload(ToSecondApi());
  client->Send(post.mid(20));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr) << AllOutcomes();
  EXPECT_TRUE(second.connections.empty());
}

// A connection opened, and kept after a local reply, before a reload that
// changes the password: its next request meets the new credential.
TEST_F(EngineReloadTest, AConnectionKeptAcrossAReloadMeetsTheNewCredential) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Connect();
  const QByteArray get =
      "GET /1/statuses/home.xml HTTP/1.1\r\nAuthorization: Basic " + kGoodCredential + "\r\n\r\n";
  client->Send(get);
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::MethodNotAllowed)));
  ASSERT_FALSE(client->closed);

  EngineConfig next = config;
  next.IdPassDigest = Md5Hex(Base64Text("user:changed").c_str());
  engine->Reload(next);
  client->data.clear();
  client->Send(Post("status=old password"));
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::WrongCredential)));
  EXPECT_TRUE(api.connections.empty());

  // The new password opens the same connection.
  client->Send(Post("status=new password", Base64("user:changed")));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr) << AllOutcomes();
  EXPECT_TRUE(upstream->received.contains("status=new password"));
}

TEST_F(EngineReloadTest, ListenAnewMovesThePortOrKeepsTheOldOne) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const quint16 old = engine->ServerPort();

  // A port someone else holds.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
  EXPECT_FALSE(engine->ListenAnew(QHostAddress::Any, taken.serverPort()));
  EXPECT_EQ(engine->ServerPort(), old);
  Connect();  // still accepting on the old port

  ASSERT_TRUE(engine->ListenAnew(QHostAddress::LocalHost, 0));
  EXPECT_NE(engine->ServerPort(), old);
  Connect();
}

// Clients the kernel has queued on the old port when the port changes are
// taken and served, not reset by the old listener's close.
TEST_F(EngineReloadTest, ListenAnewServesTheClientsQueuedOnTheOldPort) {
  api.onRequest = [](InProcessApiServer::Connection& c) { c.Answer(kApiReply); };
  ASSERT_NO_FATAL_FAILURE(Start());
  sockaddr_in old{};
  old.sin_family = AF_INET;
  old.sin_port = htons(engine->ServerPort());
  old.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected by the kernel while the event loop stands still: none taken yet.
  constexpr int kQueued = 20;
  std::vector<int> queued;
  for (int i = 0; i < kQueued; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    queued.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&old), sizeof old), 0);
  }
  EXPECT_EQ(clientsConnected, 0);

  ASSERT_TRUE(engine->ListenAnew(QHostAddress::LocalHost, 0));
  EXPECT_EQ(clientsConnected, kQueued);
  const QByteArray post = Post("status=queued");
  std::vector<QByteArray> replies(kQueued);
  std::vector<bool> ended(kQueued, false);
  for (int fd : queued) {
    ASSERT_EQ(::send(fd, post.constData(), static_cast<std::size_t>(post.size()), MSG_NOSIGNAL),
              post.size());
  }
  const bool allEnded = WaitUntil([&] {
    for (int i = 0; i < kQueued; ++i) {
      char buffer[4096];
      ssize_t n = 0;
      while (!ended[i] && (n = ::recv(queued[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        replies[i].append(buffer, n);
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended[i] = true;
    }
    return std::find(ended.begin(), ended.end(), false) == ended.end();
  });
  EXPECT_TRUE(allEnded);
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(replies[i], kApiReply) << "client " << i;
  for (int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace pellix::proxy::enginetest
