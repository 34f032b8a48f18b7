// The engine's error paths over real loopback sockets: a gathered reply it
// cannot read or that is too long, an HTTP proxy's answer to CONNECT it cannot
// read, a client that sends on while its request is out, and a send log whose
// write fails.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <csignal>
#include <memory>
#include <vector>

#include "proxy/routes/Routes.h"
#include "tests/proxy/EngineFixture.h"

namespace pellix::proxy::enginetest {
namespace {

class ErrorPathTest : public EngineTest {};

// ---- x-v2: the reply is read whole before it is translated ---------------------------

struct GatheredCase {
  const char* name;
  QByteArray reply;  // what the API server sends, then it closes
  const char* outcome;
};

class GatheredReplyTest : public ErrorPathTest, public testing::WithParamInterface<GatheredCase> {};

TEST_P(GatheredReplyTest, ClientGets502AndTheConnectionEnds) {
  const GatheredCase& c = GetParam();
  config.route = FindRoute("x-v2");
  Start();
  auto client = Connect();
  client->Send(Post("status=hello"));
  // The JSON body, framed by its Content-Length, has arrived whole.
  ASSERT_TRUE(WaitUntil(
      [&] { return !api.connections.empty() && api.connections[0]->received.endsWith("}"); }));
  api.connections[0]->Answer(c.reply);
  ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
  EXPECT_EQ(client->data, LocalReplyBytes(LocalReply::BadGateway));
  EXPECT_EQ(OutcomesWith(c.outcome).size(), 1u) << AllOutcomes();
  ASSERT_EQ(api.connections.size(), 1u);
  EXPECT_TRUE(api.connections[0]->received.startsWith("POST /2/tweets HTTP/1.1\r\n"));
}

const QByteArray kTooLong =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
    "Content-Length: 1100000\r\n\r\n" +
    QByteArray(1100000, ' ');

INSTANTIATE_TEST_SUITE_P(
    XV2, GatheredReplyTest,
    testing::Values(
        GatheredCase{"NotHttp", "this is not an HTTP reply\r\n\r\n", "; answered 502"},
        GatheredCase{"CreatedWithoutAnId",
                     "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                     "Content-Length: 11\r\n\r\n{\"data\":{}}",
                     "unreadable reply: v2 status 201 without a post the client could read"},
        GatheredCase{"TooLong", kTooLong, "unreadable reply: a reply too long for a post"}),
    test::CaseName());

// A list read is answered here: the API server never hears of it, and the
// outcome line says why.
TEST_F(ErrorPathTest, XV2ListReadIsAnsweredHereAndNamed) {
  config.route = FindRoute("x-v2");
  Start();
  auto client = Connect();
  client->Send("GET /1/statuses/home_timeline.json HTTP/1.1\r\nAuthorization: Basic " +
               kGoodCredential + "\r\n\r\n");
  ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
  EXPECT_TRUE(client->data.startsWith("HTTP/1.1 200 OK\r\n")) << client->data.toStdString();
  EXPECT_TRUE(client->data.endsWith("\r\n\r\n[]")) << client->data.toStdString();
  EXPECT_EQ(
      OutcomesWith("answered here: x-v2: statuses/home_timeline not bridged: empty list").size(),
      1u)
      << AllOutcomes();
  EXPECT_TRUE(api.connections.empty());
}

// A refusal's outcome line names X's problem type.
TEST_F(ErrorPathTest, XV2RefusalNamesTheProblemType) {
  config.route = FindRoute("x-v2");
  Start();
  auto client = Connect();
  client->Send(Post("status=hello"));
  ASSERT_TRUE(WaitUntil(
      [&] { return !api.connections.empty() && api.connections[0]->received.endsWith("}"); }));
  const QByteArray problem = R"({"title":"Forbidden","detail":"No write permission.","type":)"
                             R"("https://api.x.com/2/problems/oauth1-permissions","status":403})";
  api.connections[0]->Answer("HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                             QByteArray::number(problem.size()) + "\r\n\r\n" + problem);
  ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
  EXPECT_TRUE(client->data.startsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_TRUE(client->data.contains("Forbidden: No write permission."))
      << client->data.toStdString();
  EXPECT_EQ(OutcomesWith("v2 status 403, problem oauth1-permissions").size(), 1u) << AllOutcomes();
}

// ---- An HTTP proxy that answers CONNECT with something else ----------------------------

TEST_F(ErrorPathTest, UnreadableAnswerToConnectAnswers501) {
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
  std::vector<std::unique_ptr<QTcpSocket>> taken;
  QByteArray connectRequest;
  QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = proxy.nextPendingConnection()) {
      taken.emplace_back(socket);
      QObject::connect(socket, &QTcpSocket::readyRead, [&connectRequest, socket] {
        connectRequest += socket->readAll();
        if (connectRequest.contains("\r\n\r\n")) socket->write("SSH-2.0-not-http\r\n\r\n");
      });
    }
  });
  config.httpProxy = HostPort{"127.0.0.1", proxy.serverPort()};
  Start();
  auto client = Connect();
  client->Send(Post("status=tunnelled"));
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError))) << AllOutcomes();
  EXPECT_EQ(OutcomesWith("the HTTP proxy's answer to CONNECT is unreadable; answered 501").size(),
            1u)
      << AllOutcomes();
  EXPECT_TRUE(connectRequest.startsWith("CONNECT 127.0.0.1:"));
  EXPECT_TRUE(api.connections.empty());
  EXPECT_EQ(LogText(), "");  // the request never left
}

// ---- A client that sends on while its request is out ------------------------------------

// Past the bound the engine stops reading: the rest waits in the kernel and TCP
// holds the client back. Once the exchange ends the engine reads again.
TEST_F(ErrorPathTest, SendingOnWhileForwardedIsHeldBackAtTheBound) {
  constexpr qsizetype kBound = 64 * 1024;     // the engine's hold
  constexpr qsizetype kOneRead = 256 * 1024;  // the most one read event takes
  config.limits.replyIdle = std::chrono::seconds(1);
  Start();
  auto client = Connect();
  const QByteArray request = Post("status=held");
  client->Send(request);
  ASSERT_NE(api.WaitForRequest(0), nullptr);

  // Far more than loopback's socket buffers hold.
  client->Send(QByteArray(32 * 1024 * 1024, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes() >= request.size() + kBound; }));
  // However many turns the event loop takes, the engine reads no further.
  for (int turn = 0; turn < 200; ++turn) QCoreApplication::processEvents();
  EXPECT_LE(ReceivedBytes(), request.size() + kBound + kOneRead);
  EXPECT_GT(client->socket.bytesToWrite(), 0);

  // The 504 ends the exchange; the held text is taken up again, is no
  // request, and is refused.
  time.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::GatewayTimeout) +
                              LocalReplyBytes(LocalReply::TooLarge)))
      << AllOutcomes();
  EXPECT_EQ(OutcomesWith("request too large (413)").size(), 1u) << AllOutcomes();
}

// ---- A send log whose write fails ---------------------------------------------------------

// The file opens, but the write stops short (here at the process's file size
// limit): the log is left empty rather than holding part of a request, the
// outcome says so, and the exchange goes on.
TEST_F(ErrorPathTest, FailedSendLogWriteLeavesTheLogEmptyAndForwardsAnyway) {
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  auto client = Connect();
  client->Send(Post("status=unlogged"));
  const bool relayed = client->WaitFor(kApiReply);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_TRUE(relayed);
  EXPECT_EQ(OutcomesWith("send log cannot be opened; forwarding without it").size(), 1u)
      << AllOutcomes();
  ASSERT_EQ(api.connections.size(), 1u);
  EXPECT_TRUE(api.connections[0]->received.contains("status=unlogged"));
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace pellix::proxy::enginetest
