// How one exchange ends and how the local side treats its clients, over real
// loopback sockets: API servers that keep their connection, chunk their reply,
// send too much or go silent; clients that half-close, dawdle, crowd in or wait
// for 100 Continue; and the send log's file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonObject>
#include <QTimer>
#include <string>
#include <vector>

#include "tests/proxy/EngineFixture.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/NamedCases.h"
#include "tests/support/Programs.h"

namespace pellix::proxy::enginetest {
namespace {

using test::CurlResult;
using test::FakeApiServerProcess;
using test::PrintTo;
using test::RunCurl;

class ExchangeTest : public EngineTest {};

// ---- API servers that keep their connection ---------------------------------------------

// The reply ends where its framing says, not at the server's close: a client
// reading to the end of its connection is closed right after the reply,
// while the API server still holds its connection open.
TEST_F(ExchangeTest, Http10ClientIsClosedAfterAReplyFromAKeepAliveServer) {
  api.onRequest = [](InProcessApiServer::Connection& c) { c.Write(kApiReply); };
  Start();
  auto client = Connect();
  client->Send(Post("status=one-point-oh", kGoodCredential, "HTTP/1.0"));
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, kApiReply);
  ASSERT_EQ(api.connections.size(), 1u);
  EXPECT_TRUE(api.connections[0]->answered);
  EXPECT_EQ(
      OutcomesWith(QStringLiteral("relayed: %1 bytes; exchange done").arg(kApiReply.size())).size(),
      1u)
      << AllOutcomes();
  EXPECT_EQ(twitterStatus.back(), "wait ...");
}

class KeepAliveFakeApiTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    const QString settings = dir.FilePath(QStringLiteral("settings.ini"));
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(UserSection(config));
    file.close();
    server = std::make_unique<FakeApiServerProcess>(
        settings, QStringList{"--keep-alive", "--idle-timeout", "600", "--chunked"});
    ASSERT_TRUE(server->WaitListening()) << "the fake API server did not start";
    config.api = ApiOrigin{false, "127.0.0.1", server->Port()};
  }

  std::unique_ptr<FakeApiServerProcess> server;
};

// curl posts twice in one run; the server keeps each connection and chunks its
// replies. Both are verified by oauthlib and answered, and curl ends well.
TEST_F(KeepAliveFakeApiTest, CurlPostsTwiceWithNext) {
  Start();
  const QString first =
      QStringLiteral("http://127.0.0.1:%1/1/statuses/update.xml").arg(engine->ServerPort());
  const CurlResult result = RunCurl(
      engine->ServerPort(),
      {"--raw", "-u", "user:pass", "-d", "status=first", first, "--next", "-sS", "-i", "--raw",
       "--noproxy", "*", "--max-time", "20", "-u", "user:pass", "-d", "status=second"},
      "/1/statuses/update.json");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return server->Records().size() >= 2; }));
  ASSERT_EQ(server->Records().size(), 2u);
  const QJsonObject one = server->Records()[0];
  const QJsonObject two = server->Records()[1];
  EXPECT_TRUE(one["verified"].toBool()) << one["reason"].toString().toStdString();
  EXPECT_TRUE(two["verified"].toBool()) << two["reason"].toString().toStdString();
  EXPECT_EQ(one["status"].toString(), "first");
  EXPECT_EQ(two["status"].toString(), "second");
  // Each reply reaches curl exactly as the server sent it.
  EXPECT_EQ(QString::fromUtf8(result.output), one["reply"].toString() + two["reply"].toString());
  EXPECT_TRUE(one["reply"].toString().contains("Transfer-Encoding: chunked"));
}

// ---- Where a reply ends --------------------------------------------------------------

struct FramingCase {
  const char* name;
  std::vector<QByteArray> pieces;  // written one after another, the connection kept open
  QByteArray reply;                // what the client must get
};

class FramingTest : public ExchangeTest, public testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, RelaysTheReplyWholeAndNothingAfterIt) {
  const FramingCase& framing = GetParam();
  Start();
  auto client = Connect();
  client->Send(Post("status=framed"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  qsizetype written = 0;
  for (const QByteArray& piece : framing.pieces) {
    upstream->Write(piece);
    written += piece.size();
    // Each piece reaches the engine on its own.
    const qsizetype due = std::min(written, framing.reply.size());
    ASSERT_TRUE(WaitUntil([&] { return client->data.size() >= due || client->closed; }));
  }
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, framing.reply);
  EXPECT_EQ(
      OutcomesWith(QStringLiteral("relayed: %1 bytes; exchange done").arg(framing.reply.size()))
          .size(),
      1u)
      << AllOutcomes();
}

const QByteArray kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
    "5;name=\"a;b\"\r\nhello\r\n"
    "7\r\n, world\r\n"
    "0\r\nX-Checksum: 42\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    ApiReplies, FramingTest,
    testing::Values(
        FramingCase{"ChunkedWithExtensionAndTrailer", {kChunked}, kChunked},
        FramingCase{
            "ChunkedCutInsideSizesAndTrailer",
            // In the first chunk's extension, its second size line, the trailer.
            {kChunked.left(70), kChunked.mid(70, 20), kChunked.mid(90, 20), kChunked.mid(110)},
            kChunked},
        FramingCase{
            "BytesAfterAChunkedReply", {kChunked + "HTTP/1.1 200 OK\r\n\r\nmore"}, kChunked},
        FramingCase{"BytesAfterAContentLengthReply", {kApiReply + "trailing garbage"}, kApiReply}),
    test::CaseName());

// ---- Silent API servers -------------------------------------------------------------------

TEST_F(ExchangeTest, SilentServerGets504AndTheClientsConnectionServesTheNextRequest) {
  config.limits.replyIdle = 200ms;
  Start();
  auto client = Connect();
  client->Send(Post("status=unanswered"));
  ASSERT_NE(api.WaitForRequest(0), nullptr);
  time.Advance(199ms);
  EXPECT_TRUE(OutcomesWith("answered 504").empty()) << AllOutcomes();
  time.Advance(1ms);
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::GatewayTimeout)));
  EXPECT_TRUE(client->data.contains("Gateway Timeout Local"));
  EXPECT_EQ(OutcomesWith("no reply from the API server: silent for 0.2 s; answered 504").size(), 1u)
      << AllOutcomes();
  EXPECT_EQ(twitterStatus.back(), "Error");
  ASSERT_TRUE(WaitUntil([&] { return api.connections[0]->closed; }));  // the engine let it go

  client->data.clear();
  client->Send(Post("status=second"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(1);
  ASSERT_NE(upstream, nullptr);
  EXPECT_TRUE(upstream->received.contains("status=second"));
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
  EXPECT_TRUE(client->WaitClosed());
}

// A client waiting for its reply is silent, but not idle: with clientIdle
// shorter than replyIdle (the defaults are equal), the connection still takes
// the next request after the 504.
TEST_F(ExchangeTest, WaitForTheApiDoesNotCountAsTheClientsIdleTime) {
  config.limits.replyIdle = 300ms;
  config.limits.clientIdle = 200ms;
  Start();
  auto client = Connect();
  client->Send(Post("status=unanswered"));
  ASSERT_NE(api.WaitForRequest(0), nullptr);
  time.Advance(300ms);
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::GatewayTimeout)));
  // Within clientIdle of the reply, though not of the client's last byte.
  time.Advance(100ms);

  client->data.clear();
  client->Send(Post("status=second"));
  ASSERT_TRUE(WaitUntil([&] { return api.connections.size() > 1 || client->closed; }));
  ASSERT_FALSE(client->closed) << AllOutcomes();
  InProcessApiServer::Connection* upstream = api.WaitForRequest(1);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
  EXPECT_TRUE(OutcomesWith("request timeout").empty()) << AllOutcomes();
}

TEST_F(ExchangeTest, ServerSilentMidReplyCutsTheClientOff) {
  config.limits.replyIdle = 200ms;
  Start();
  auto client = Connect();
  client->Send(Post("status=half"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  const QByteArray part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly some";
  upstream->Write(part);
  ASSERT_TRUE(client->WaitFor(part));
  time.Advance(200ms);
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, part);  // no local reply after relayed bytes
  EXPECT_EQ(OutcomesWith("silent for 0.2 s; reply cut short, client closed").size(), 1u)
      << AllOutcomes();
}

// ---- Clients that half-close ------------------------------------------------------------

struct HalfCloseCase {
  const char* name;
  bool apiListening;
  QByteArray credential;
  bool serverCloses;  // after its reply
  QByteArray reply;   // what the client gets before the close
};

class HalfCloseTest : public ExchangeTest, public testing::WithParamInterface<HalfCloseCase> {};

// The client ends its sending after the request and reads on: it gets its
// whole reply, then the connection closes.
TEST_P(HalfCloseTest, ClientGetsTheWholeReplyThenTheClose) {
  const HalfCloseCase& c = GetParam();
  if (!c.apiListening) api.close();
  api.onRequest = [&c](InProcessApiServer::Connection& upstream) {
    if (c.serverCloses) {
      upstream.Answer(kApiReply);
    } else {
      upstream.Write(kApiReply);
    }
  };
  Start();
  auto client = Connect();
  client->Send("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
               c.credential + "\r\nContent-Length: 16\r\n\r\nstatus=half-shut");
  client->EndSending();
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HalfCloseTest,
    testing::Values(
        HalfCloseCase{"RelayedThenServerCloses", true, kGoodCredential, true, kApiReply},
        HalfCloseCase{"RelayedServerKeepsItsConnection", true, kGoodCredential, false, kApiReply},
        HalfCloseCase{"ConnectionError", false, kGoodCredential, true,
                      LocalReplyBytes(LocalReply::ConnectionError)},
        HalfCloseCase{"RefusedLocally", true, Base64("user:wrong"), true,
                      LocalReplyBytes(LocalReply::WrongCredential)}),
    test::CaseName());

// A request that fills whole read chunks and ends with the client's end of
// sending is read to that end in one go; its refusal closes the connection
// while the engine is still handling the client, which must survive it.
TEST_F(ExchangeTest, RefusalOfARequestReadToItsEndClosesCleanly) {
  Start();
  auto client = Connect();
  const QByteArray head = "POST /1/statuses/update.xml HTTP/1.1\r\nAuthorization: Basic " +
                          kGoodCredential + "\r\nX-Fill: ";
  client->Send(head + QByteArray(2 * 16 * 1024 - head.size(), 'a'));
  client->EndSending();
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, LocalReplyBytes(LocalReply::TooLarge));
  EXPECT_TRUE(api.connections.empty());
  // The engine goes on serving.
  auto next = Connect();
  next->Send("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n\r\nstatus=a\r\n\r\n");
  EXPECT_TRUE(next->WaitFor(LocalReplyBytes(LocalReply::MissingCredential)));
}

// ---- Idle clients -----------------------------------------------------------------------

struct IdleCase {
  const char* name;
  std::chrono::milliseconds clientIdle;
  std::chrono::milliseconds clientRequest;
  QByteArray sent;  // at once
  bool trickle;     // then one more header byte every 20 ms, each well within clientIdle
  QByteArray reply;
  const char* outcome;
};

class IdleClientTest : public ExchangeTest, public testing::WithParamInterface<IdleCase> {};

TEST_P(IdleClientTest, IsAnsweredAsItDeservesAndClosed) {
  const IdleCase& c = GetParam();
  config.limits.clientIdle = c.clientIdle;
  config.limits.clientRequest = c.clientRequest;
  Start();
  auto client = Connect();
  client->Send(c.sent);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes() >= c.sent.size(); }));
  // Without a trickle the first step is the limit; with one, each byte comes
  // 20 ms after the last until the request's own limit.
  const std::chrono::milliseconds step = c.trickle ? 20ms : c.clientIdle;
  for (int steps = 0; steps < 1000 && OutcomesWith("request timeout").empty(); ++steps) {
    if (c.trickle) {
      const qsizetype before = ReceivedBytes();
      client->Send("x");
      ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes() > before; }));
    }
    time.Advance(step);
  }
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, c.reply);
  EXPECT_EQ(OutcomesWith(c.outcome).size(), 1u) << AllOutcomes();
  EXPECT_TRUE(api.connections.empty());
}

const QByteArray kHalfRequest =
    "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
    kGoodCredential + "\r\nContent-Len";

INSTANTIATE_TEST_SUITE_P(
    Limits, IdleClientTest,
    testing::Values(IdleCase{"HalfARequest", 200ms, 60s, kHalfRequest, false,
                             LocalReplyBytes(LocalReply::RequestTimeout),
                             "request timeout: no byte for 0.2 s; answered 408"},
                    IdleCase{"Nothing", 200ms, 60s, "", false, "",
                             "request timeout: no byte for 0.2 s; idle connection closed"},
                    IdleCase{"Trickling", 5s, 300ms, kHalfRequest + "gth: 5\r\nX-Slow: ", true,
                             LocalReplyBytes(LocalReply::RequestTimeout),
                             "request timeout: request not whole after 0.3 s; answered 408"}),
    test::CaseName());

// ---- The connection limit -------------------------------------------------------------

TEST_F(ExchangeTest, ConnectionsOverTheLimitAreClosedAndSaidOnce) {
  config.limits.maxClients = 3;
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  std::vector<std::unique_ptr<LocalClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect());

  for (int i = 0; i < 2; ++i) {
    LocalClient over(engine->ServerPort());
    ASSERT_TRUE(over.WaitClosed());
    EXPECT_TRUE(over.data.isEmpty());
  }
  EXPECT_EQ(clientsConnected, 3);
  EXPECT_EQ(OutcomesWith("connection limit reached (3 at once)").size(), 1u) << AllOutcomes();

  // One leaves: the engine closes its side as soon as it has read the end.
  held[0]->EndSending();
  ASSERT_TRUE(held[0]->WaitClosed());
  auto next = Connect();
  next->Send(Post("status=room-again"));
  EXPECT_TRUE(next->WaitFor(kApiReply));
  EXPECT_EQ(OutcomesWith("connection limit").size(), 1u) << AllOutcomes();
  // The others were never disturbed.
  EXPECT_FALSE(held[1]->closed);
  EXPECT_FALSE(held[2]->closed);
}

// ---- The send log ----------------------------------------------------------------------

TEST_F(ExchangeTest, SendLogOfAnotherModeBecomesTheOwnersAlone) {
  QFile old(LogPath());
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("an earlier request");
  old.close();
  ASSERT_EQ(::chmod(QFile::encodeName(LogPath()).constData(), 0644), 0);
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  auto client = Connect();
  client->Send(Post("status=logged"));
  ASSERT_TRUE(client->WaitFor(kApiReply));
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(LogPath()).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(LogText(), api.connections[0]->received);
}

TEST_F(ExchangeTest, LinkPlantedAsTheSendLogIsNotFollowed) {
  const QString target = dir.FilePath(QStringLiteral("elsewhere.txt"));
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not the proxy's");
  file.close();
  ASSERT_EQ(
      ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(LogPath()).constData()),
      0);
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  auto client = Connect();
  client->Send(Post("status=unlogged"));
  EXPECT_TRUE(client->WaitFor(kApiReply));
  EXPECT_EQ(OutcomesWith("send log cannot be opened; forwarding without it").size(), 1u)
      << AllOutcomes();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "not the proxy's");
  EXPECT_EQ(QFile::symLinkTarget(LogPath()), target);
}

// ---- Expect: 100-continue -----------------------------------------------------------------

TEST_F(ExchangeTest, ContinueComesBeforeTheBodyThenTheReply) {
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  auto client = Connect();
  const QByteArray body = "status=after-continue";
  client->Send("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
               kGoodCredential + "\r\nExpect: 100-continue\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n");
  const QByteArray continued(kContinueReply.data(), qsizetype(kContinueReply.size()));
  ASSERT_TRUE(client->WaitFor(continued));
  EXPECT_TRUE(api.connections.empty());

  client->Send(body);
  EXPECT_TRUE(client->WaitFor(continued + kApiReply));
  ASSERT_EQ(api.connections.size(), 1u);
  EXPECT_TRUE(api.connections[0]->received.contains(body));
}

// curl waits for 100 Continue up to its --expect100-timeout, longer than any
// wait here: it finishes only because the proxy answered the header block.
TEST_F(ExchangeTest, CurlWaitingForContinueIsAnswered) {
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  const QByteArray status = "status=" + QByteArray(2000, 'a');
  const CurlResult result =
      RunCurl(engine->ServerPort(),
              {"-u", "user:pass", "-H", "Expect: 100-continue", "--expect100-timeout", "600",
               "--data-binary", QString::fromLatin1(status)},
              "/1/statuses/update.xml");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  EXPECT_EQ(result.output, "HTTP/1.1 100 Continue\r\n\r\n" + kApiReply);
  ASSERT_EQ(api.connections.size(), 1u);
  EXPECT_TRUE(api.connections[0]->received.contains(status));
}

}  // namespace
}  // namespace pellix::proxy::enginetest
