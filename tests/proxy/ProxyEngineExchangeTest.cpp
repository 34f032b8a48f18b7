// How one exchange ends and how the local side treats its clients, over real
// loopback sockets: API servers that keep their connection, chunk their reply,
// send too much or go silent; clients that half-close, dawdle, crowd in or wait
// for 100 Continue; and the send log's file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <memory>
#include <optional>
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
    ASSERT_NO_FATAL_FAILURE(StartFakeApi({"--keep-alive", "--idle-timeout", "600", "--chunked"}));
  }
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

// An HTTP/1.0 client gets the chunked reply of a real server decoded, without
// Transfer-Encoding, ended by the close (RFC 9112 section 6.1); curl reads it
// as it came (--raw), with and without kept-alive upstream connections.
TEST_F(KeepAliveFakeApiTest, Http10CurlGetsAChunkedReplyDecoded) {
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "a connection per request");
    config.keepAlive = keepAlive;
    Start();
    const std::size_t before = server->Records().size();
    const CurlResult result =
        RunCurl(engine->ServerPort(), {"--http1.0", "--raw", "-u", "user:pass", "-d", "status=old"},
                "/1/statuses/update.json");
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return server->Records().size() > before; }));
    const QJsonObject record = server->Records().back();
    EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
    const QByteArray sent = record["reply"].toString().toUtf8();
    ASSERT_TRUE(sent.contains("Transfer-Encoding: chunked")) << sent.toStdString();
    const std::optional<ParsedReply> parsed = ParseReply(sent.toStdString());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(test::BodyOf(result.output).toStdString(), parsed->body);
    const QByteArray head = test::HeadOf(result.output);
    EXPECT_FALSE(head.toLower().contains("transfer-encoding")) << head.toStdString();
    EXPECT_FALSE(head.toLower().contains("content-length")) << head.toStdString();
    EXPECT_EQ(test::HeaderField(result.output, "Connection"), "close");
    EXPECT_EQ(test::HeaderField(result.output, "Content-Type"),
              test::HeaderField(sent, "Content-Type"));
    engine.reset();
  }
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

// The same chunked reply, in pieces cut inside sizes, data and trailer, to a
// client that asked in HTTP/1.0: the data alone follows the head, and the
// close ends it. Pieces of chunk framing alone send nothing.
TEST_F(ExchangeTest, Http10ClientGetsTheChunksDecoded) {
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "a connection per request");
    config.keepAlive = keepAlive;
    Start();
    const std::size_t index = api.connections.size();
    auto client = Connect();
    client->Send(Post("status=old", kGoodCredential, "HTTP/1.0"));
    InProcessApiServer::Connection* upstream = api.WaitForRequest(index);
    ASSERT_NE(upstream, nullptr);
    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    upstream->Write(head + "5;name=\"a;");
    ASSERT_TRUE(WaitUntil([&] { return !client->data.isEmpty(); }));
    EXPECT_EQ(client->data, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    upstream->Write("b\"\r\nhel");
    ASSERT_TRUE(WaitUntil([&] { return client->data.endsWith("hel"); }));
    upstream->Write("lo\r\n7\r\n, world\r\n0\r\nX-Check");
    upstream->Write("sum: 42\r\n\r\n");
    ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
    EXPECT_EQ(client->data, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello, world");
    EXPECT_FALSE(engine->Busy());
    engine.reset();
  }
}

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
        FramingCase{"BytesAfterAContentLengthReply", {kApiReply + "trailing garbage"}, kApiReply},
        // Framed by Transfer-Encoding; the Content-Length line does not go on
        // (RFC 9112 section 6.1).
        FramingCase{"ChunkedBesideContentLength",
                    {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"},
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}),
    test::CaseName());

// ---- Replies that cannot be read ---------------------------------------------------------

struct UnreadableCase {
  const char* name;
  const char* route;
  std::vector<QByteArray> pieces;  // each reaches the engine on its own; the connection stays
  QByteArray clientGets;           // everything, then the close
};

class UnreadableReplyTest : public ExchangeTest,
                            public testing::WithParamInterface<UnreadableCase> {};

// The exchange ends when the reply stops making sense, not when the API server
// closes or goes silent: a 502 of the proxy's own while nothing has gone to the
// client, else the client's connection closes after what was sound.
TEST_P(UnreadableReplyTest, EndsTheExchangeAtOnce) {
  const UnreadableCase& c = GetParam();
  config.route = FindRoute(c.route);
  config.limits.replyIdle = std::chrono::minutes(10);
  Start();
  auto client = Connect();
  client->Send(
      "POST /1/statuses/update.xml HTTP/1.1\r\nAuthorization: Basic " + kGoodCredential +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nstatus=hi");
  // Every route's request, whatever its body's framing, is out (x-v2's
  // after its account's user, whose connection is set aside).
  ASSERT_TRUE(WaitUntil([&] {
    return OutcomeStartsWith("accepted") && OutcomeStartsWith("forwarded") &&
           !api.connections.empty();
  }));
  InProcessApiServer::Connection* upstream = api.connections[0].get();
  for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
    upstream->Write(c.pieces[i]);
    ASSERT_TRUE(WaitUntil([&] { return client->data.size() >= c.pieces[i].size(); })) << i;
  }
  upstream->Write(c.pieces.back());
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, c.clientGets);
  EXPECT_EQ(OutcomesWith("unreadable reply: ").size(), 1u) << AllOutcomes();
  EXPECT_EQ(twitterStatus.back(), "Error");
}

const QByteArray kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    ApiReplies, UnreadableReplyTest,
    testing::Values(
        UnreadableCase{"DifferentContentLengths",
                       "legacy",
                       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!"},
                       LocalReplyBytes(LocalReply::BadGateway)},
        UnreadableCase{"ChunkSizeOverflowFirst",
                       "legacy",
                       {kChunkedHead + "10000000000000000\r\n"},
                       LocalReplyBytes(LocalReply::BadGateway)},
        UnreadableCase{"ChunkSizeOverflowAfterSomeBody",
                       "legacy",
                       {kChunkedHead + "2\r\nhi\r\n", "10000000000000000\r\n"},
                       kChunkedHead + "2\r\nhi\r\n"},
        UnreadableCase{"HeadPastTheLimit",
                       "passthrough",
                       {"HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(70000, 'p')},
                       LocalReplyBytes(LocalReply::BadGateway)},
        UnreadableCase{"Unsolicited101",
                       "legacy",
                       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
                       LocalReplyBytes(LocalReply::BadGateway)},
        UnreadableCase{"EndlessInterimReplies",
                       "legacy",
                       {QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(3000)},
                       LocalReplyBytes(LocalReply::BadGateway)},
        UnreadableCase{"CreatedPostWithDifferentLengths",
                       "x-v2",
                       {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
                       LocalReplyBytes(LocalReply::BadGateway)}),
    test::CaseName());

// ---- A client slower than the API server ---------------------------------------------

// A client that reads nothing for a while holds the API server back through
// TCP, not through the proxy's memory: what the engine holds stays bounded
// (256 KiB waiting for the client, a piece read beyond it, Qt's read-ahead),
// its stop is not the API server's silence, and every byte arrives in the end.
TEST_F(ExchangeTest, SlowClientHoldsTheApiServerBackNotTheProxysMemory) {
  constexpr std::size_t kBound = 256 * 1024 + 2 * 64 * 1024;
  config.limits.replyIdle = 200ms;
  Start();
  QTcpSocket client;
  client.setReadBufferSize(1);  // Qt reads next to nothing from the kernel
  client.connectToHost(QHostAddress::LocalHost, engine->ServerPort());
  client.write(Post("status=big"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  const QByteArray body(64 * 1024 * 1024, 'b');
  const QByteArray reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  upstream->Write(reply);

  ASSERT_TRUE(WaitUntil([&] { return engine->HeldReplyBytes() > 256 * 1024; }));
  std::size_t mostHeld = engine->HeldReplyBytes();
  // Long past the silence rule while the proxy is the one not reading.
  time.Advance(10 * config.limits.replyIdle);
  EXPECT_LE(engine->HeldReplyBytes(), kBound);
  EXPECT_GT(upstream->socket->bytesToWrite(), 0) << "the API server is held back";
  EXPECT_TRUE(OutcomesWith("silent").empty()) << AllOutcomes();
  EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);

  QByteArray received;
  const auto take = [&] {
    mostHeld = std::max(mostHeld, engine->HeldReplyBytes());
    received += client.readAll();
  };
  QObject::connect(&client, &QTcpSocket::readyRead, take);
  client.setReadBufferSize(0);
  take();
  ASSERT_TRUE(WaitUntil([&] { return received.size() >= reply.size(); }, 300s));
  EXPECT_LE(mostHeld, kBound);
  EXPECT_TRUE(received == reply);
  EXPECT_TRUE(WaitForOutcome(QStringLiteral("relayed: %1 bytes").arg(reply.size())))
      << AllOutcomes();
}

// ---- Relays that must end --------------------------------------------------------------

// A local client on a raw socket with a small receive buffer, which reads only
// when told: a client that stops reading fills it, and the engine must hold
// the rest.
class RawClient {
 public:
  explicit RawClient(quint16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() {
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  // From now on, reads whatever arrives, from the event loop.
  void KeepReading() {
    reader_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(reader_.get(), &QSocketNotifier::activated, [this] { taken += Drain(); });
  }
  std::size_t taken = 0;
  bool Send(const QByteArray& bytes) {
    return ::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL) ==
           bytes.size();
  }
  // Takes what has arrived; the number of bytes.
  std::size_t Drain() {
    std::size_t taken = 0;
    char buffer[16384];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      taken += static_cast<std::size_t>(n);
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
    return taken;
  }
  // The engine has ended the connection (a reset or a close).
  bool Ended() {
    Drain();
    return ended_;
  }
  void Close(bool reset) {
    reader_.reset();
    if (reset) {
      const linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::unique_ptr<QSocketNotifier> reader_;
};

std::size_t OpenDescriptors() {
  const QDir fds(QStringLiteral("/proc/self/fd"));
  return static_cast<std::size_t>(fds.entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// An API server that answers each post with a reply far longer than any
// buffer, written as the connection takes it, so that neither side holds much.
class EndlessReplyTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    api.onRequest = [](InProcessApiServer::Connection& c) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
      QTcpSocket* socket = c.socket;
      const auto topUp = [socket] {
        static const QByteArray kPiece(256 * 1024, 'r');
        while (socket->bytesToWrite() < 2 * kPiece.size()) socket->write(kPiece);
      };
      QObject::connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
      topUp();
    };
  }

  // The API connection that carries the post with this status.
  InProcessApiServer::Connection* UpstreamOf(const QByteArray& status) {
    for (auto& connection : api.connections) {
      if (connection->received.contains("status=" + status + "\r\n")) return connection.get();
    }
    return nullptr;
  }
  static bool Closed(const InProcessApiServer::Connection& c) {
    return c.closed || !c.socket || c.socket->state() == QAbstractSocket::UnconnectedState;
  }
};

// Clients that leave mid-reply, by a reset or by a close once they have read
// what came, end their relays at once: their API connections close and the
// engine holds nothing for them. Clients that stay without reading are closed
// once they have taken nothing for the send timeout, and their relays end too.
TEST_F(EndlessReplyTest, EveryRelayEndsWhenItsClientLeavesOrStopsReading) {
  constexpr int kLeaving = 10;
  constexpr int kStaying = 5;
  Start();
  const std::size_t idleDescriptors = OpenDescriptors();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kLeaving + kStaying; ++i) {
    clients.push_back(std::make_unique<RawClient>(engine->ServerPort()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(clients.back()->Send(Post("status=c" + QByteArray::number(i))));
  }
  // Every relay is under way, and the engine holds part of each reply.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return api.connections.size() == std::size_t(kLeaving + kStaying) &&
               engine->HeldReplyBytes() > std::size_t(kLeaving + kStaying) * 256 * 1024;
      },
      60s))
      << engine->HeldReplyBytes();

  for (int i = 0; i < kLeaving; ++i) {
    if (i % 2 == 1) clients[i]->Drain();
    clients[i]->Close(i % 2 == 0);
  }
  // No time passes: the engine does not wait for anything to end these.
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kLeaving; ++i) {
      InProcessApiServer::Connection* upstream = UpstreamOf("c" + QByteArray::number(i));
      if (!upstream || !Closed(*upstream)) return false;
    }
    return true;
  })) << AllOutcomes();
  EXPECT_EQ(OutcomesWith("client has left").size(), std::size_t(kLeaving)) << AllOutcomes();
  for (int i = kLeaving; i < kLeaving + kStaying; ++i) {
    EXPECT_FALSE(Closed(*UpstreamOf("c" + QByteArray::number(i)))) << i;
  }

  time.Advance(config.limits.clientSend - 1ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(OutcomesWith("send timeout").empty()) << AllOutcomes();
  time.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = kLeaving; i < kLeaving + kStaying; ++i) {
      if (!clients[i]->Ended() || !Closed(*UpstreamOf("c" + QByteArray::number(i)))) return false;
    }
    return true;
  })) << AllOutcomes();
  EXPECT_EQ(OutcomesWith("send timeout: the client took nothing for 60 s").size(),
            std::size_t(kStaying))
      << AllOutcomes();
  EXPECT_TRUE(WaitUntil([&] { return !engine->Busy() && engine->HeldReplyBytes() == 0; }));
  // Every descriptor of the engine's (and the test's) is closed again.
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == idleDescriptors; }))
      << OpenDescriptors() << " open, " << idleDescriptors << " at the start";
}

// A client that keeps reading, if slowly, is not closed: each time the
// engine gets to send to it, its time starts again.
TEST_F(EndlessReplyTest, ClientThatKeepsReadingIsNotTimedOut) {
  Start();
  RawClient client(engine->ServerPort());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(Post("status=slow")));
  ASSERT_TRUE(WaitUntil([&] { return engine->HeldReplyBytes() > 256 * 1024; }));
  client.KeepReading();
  for (int i = 0; i < 3; ++i) {
    time.Advance(config.limits.clientSend - 1s);
    // What the engine held has gone out, and it relays more.
    const std::size_t relayed = twitterReceived.size();
    ASSERT_TRUE(WaitUntil([&] { return twitterReceived.size() > relayed; }, 60s));
  }
  time.Advance(config.limits.clientSend - 1s);
  EXPECT_TRUE(OutcomesWith("send timeout").empty()) << AllOutcomes();
  EXPECT_FALSE(client.Ended());
  EXPECT_GT(client.taken, 0u);
}

// A forward whose client has left still holds a connection to the API until
// its reply comes: it counts as a client under the cap.
TEST_F(ExchangeTest, ForwardWhoseClientLeftCountsUnderTheClientCap) {
  config.limits.maxClients = 1;
  Start();
  {
    RawClient leaving(engine->ServerPort());
    ASSERT_TRUE(leaving.Connected());
    ASSERT_TRUE(leaving.Send(Post("status=orphan")));
    ASSERT_NE(api.WaitForRequest(0), nullptr);
    leaving.Close(true);
    ASSERT_TRUE(WaitUntil([&] { return serverStatus.back() == "wait ... "; }));
  }
  RawClient refused(engine->ServerPort());
  ASSERT_TRUE(refused.Connected());
  EXPECT_TRUE(WaitUntil([&] { return refused.Ended(); }));
  EXPECT_TRUE(WaitForOutcome("connection limit reached (1 at once)")) << AllOutcomes();

  api.connections[0]->Answer(kApiReply);
  ASSERT_TRUE(WaitUntil([&] { return !engine->Busy(); }));
  auto taken = Connect();
  taken->Send(Post("status=next"));
  InProcessApiServer::Connection* next = api.WaitForRequest(1);
  ASSERT_NE(next, nullptr) << AllOutcomes();
  next->Answer(kApiReply);
  EXPECT_TRUE(taken->WaitFor(kApiReply));
}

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

// An HTTP/1.0 client gets no 1xx reply (RFC 9110 section 15.2): the API's
// interim replies reach an HTTP/1.1 client only, and the proxy's own 100
// Continue is not sent to an HTTP/1.0 client whose request asks for it.
TEST_F(ExchangeTest, InterimRepliesReachHttp11ClientsOnly) {
  const QByteArray interim =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
      "Link: </style.css>; rel=preload\r\n\r\n";
  api.onRequest = [&](InProcessApiServer::Connection& upstream) {
    upstream.Write(interim);
    upstream.Answer(kApiReply);
  };
  for (const bool keepAlive : {false, true}) {
    for (const QByteArray version : {"HTTP/1.0", "HTTP/1.1"}) {
      SCOPED_TRACE(version.toStdString() + (keepAlive ? ", kept alive" : ""));
      config.keepAlive = keepAlive;
      Start();
      auto client = Connect();
      const QByteArray body = "status=interim";
      client->Send("POST /1/statuses/update.xml " + version +
                   "\r\nHost: localhost\r\nAuthorization: Basic " + kGoodCredential +
                   "\r\nExpect: 100-continue\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n");
      if (version == "HTTP/1.1") {
        ASSERT_TRUE(client->WaitFor("HTTP/1.1 100 Continue\r\n\r\n"));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes() > 0; }));
      }
      client->Send(body);
      ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
      if (version == "HTTP/1.1") {
        EXPECT_EQ(client->data, "HTTP/1.1 100 Continue\r\n\r\n" + interim + kApiReply);
      } else {
        EXPECT_EQ(client->data, kApiReply);
      }
      engine.reset();
      serverReceived.clear();
    }
  }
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
