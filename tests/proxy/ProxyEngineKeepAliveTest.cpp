// Kept-alive upstream connections (API_URL set), over real loopback sockets:
// a keep-alive API server in the test, plain and TLS with a CA made for the
// run, and the Python server that tells when a TLS session was resumed.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "proxy/routes/Routes.h"
#include "proxy/rules/ApiCall.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TestPki.h"

namespace pellix::proxy::enginetest {
namespace {

using test::PrintTo;
using test::TestPki;

TestPki& Pki() {
  static TestPki pki;
  static const bool made = pki.MakeCa() && pki.MakeServer("localhost", "DNS:localhost");
  (void)made;
  return pki;
}

const QByteArray kKeepAliveReply =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: "
    "2\r\n\r\nok";
const QByteArray kClientsReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";

// An API server that keeps its connections: it reads requests one after
// another on each (empty lines between them skipped, bodies framed by
// Content-Length) and answers each as the test says, by default with
// kKeepAliveReply.
class KeepAliveServer : public QTcpServer {
 public:
  struct Link {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    int requests = 0;
    bool closed = false;
  };

  explicit KeepAliveServer(std::optional<QSslConfiguration> tls = std::nullopt)
      : tls_(std::move(tls)) {
    onRequest = [](Link& link, const QByteArray&) { link.socket->write(kKeepAliveReply); };
    listen(QHostAddress::LocalHost, 0);
  }
  ~KeepAliveServer() override {
    for (auto* list : {&links, &accountCalls}) {
      for (auto& link : *list) {
        if (link->socket) link->socket->disconnect();
      }
    }
  }

  std::function<void(Link&, const QByteArray&)> onRequest;
  std::vector<std::unique_ptr<Link>> links;  // one per accepted connection
  std::vector<QByteArray> requests;          // every whole request, in order
  // When set, x-v2's GET /2/users/me, on a connection of its own, is
  // answered here and counted apart from links and requests.
  bool answersUsersMe = false;
  std::vector<std::unique_ptr<Link>> accountCalls;

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto owned = std::make_unique<Link>();
    Link* link = owned.get();
    QTcpSocket* socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
    link->socket = socket;
    socket->setSocketDescriptor(descriptor);
    QObject::connect(socket, &QTcpSocket::readyRead, [this, link] { Read(*link); });
    QObject::connect(socket, &QTcpSocket::disconnected, [link] { link->closed = true; });
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
      tls->setSslConfiguration(*tls_);
      tls->startServerEncryption();
    }
    links.push_back(std::move(owned));
  }

 private:
  void Read(Link& link) {
    link.buffer += link.socket->readAll();
    while (true) {
      while (link.buffer.startsWith("\r\n")) link.buffer.remove(0, 2);
      const qsizetype end = link.buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      qsizetype length = 0;
      for (const QByteArray& line : link.buffer.left(end).split('\n')) {
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
      }
      if (link.buffer.size() < end + 4 + length) return;
      const QByteArray request = link.buffer.left(end + 4 + length);
      link.buffer.remove(0, request.size());
      if (answersUsersMe && request.startsWith("GET /2/users/me ")) {
        link.socket->write(kUsersMeReply);
        const auto found = std::find_if(links.begin(), links.end(),
                                        [&link](const auto& held) { return held.get() == &link; });
        accountCalls.push_back(std::move(*found));
        links.erase(found);
        return;
      }
      ++link.requests;
      requests.push_back(request);
      onRequest(link, request);
      if (!link.socket || link.closed) return;
    }
  }

  std::optional<QSslConfiguration> tls_;
};

class KeepAliveTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    config.keepAlive = true;
  }

  void UseServer(KeepAliveServer& server, bool https) {
    ASSERT_TRUE(server.isListening());
    config.api = ApiOrigin{https, https ? "localhost" : "127.0.0.1", server.serverPort()};
    if (https) config.extraCaCertificates = Pki().Ca();
  }

  static std::optional<QSslConfiguration> Tls(bool https) {
    if (!https) return std::nullopt;
    EXPECT_TRUE(Pki().Errors().empty()) << Pki().Errors();
    return Pki().ServerConfig("localhost");
  }

  // One post on a new client connection; the client's reply, once it has closed.
  QByteArray PostOnce(const QByteArray& request) {
    auto client = Connect();
    client->Send(request);
    EXPECT_TRUE(client->WaitClosed()) << AllOutcomes();
    return client->data;
  }
};

struct SchemeCase {
  const char* name;
  bool https;
};

class KeepAliveSchemeTest : public KeepAliveTest, public testing::WithParamInterface<SchemeCase> {};

// Three posts, each from a new client, go on one upstream connection; the
// client's Connection field goes nowhere, and the reply's hop-by-hop fields
// reach the client as Connection: close.
TEST_P(KeepAliveSchemeTest, PostsInARowShareOneConnection) {
  KeepAliveServer api(Tls(GetParam().https));
  UseServer(api, GetParam().https);
  Start();

  const QByteArray post =
      "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: close, X-Client-Hop\r\nX-Client-Hop: 1\r\nTE: trailers\r\n"
      "Authorization: Basic " +
      kGoodCredential + "\r\nContent-Length: 8\r\n\r\nstatus=a";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PostOnce(post), kClientsReply);

  EXPECT_EQ(api.links.size(), 1u);
  ASSERT_EQ(api.requests.size(), 3u);
  for (const QByteArray& request : api.requests) {
    EXPECT_FALSE(request.toLower().contains("connection:")) << request.toStdString();
    EXPECT_FALSE(request.contains("X-Client-Hop")) << request.toStdString();
    EXPECT_FALSE(request.contains("TE:")) << request.toStdString();
    EXPECT_TRUE(request.contains("Content-Length: 8\r\n")) << request.toStdString();
  }
  EXPECT_FALSE(LogText().contains("Connection"));
  EXPECT_EQ(twitterStatus, (std::vector<QString>{"Connect", "wait ...", "Connect", "wait ...",
                                                 "Connect", "wait ..."}));
}

INSTANTIATE_TEST_SUITE_P(Schemes, KeepAliveSchemeTest,
                         testing::Values(SchemeCase{"Http", false}, SchemeCase{"Https", true}),
                         test::CaseName());

// Without API_URL the client's fields go upstream as sent, the reply comes
// back as sent, and each post gets a connection of its own.
TEST_F(KeepAliveTest, WithoutApiUrlNothingChanges) {
  config.keepAlive = false;
  KeepAliveServer api;
  UseServer(api, false);
  Start();
  const QByteArray post =
      "POST /1/statuses/update.xml HTTP/1.1\r\nConnection: keep-alive\r\n"
      "Authorization: Basic " +
      kGoodCredential + "\r\nContent-Length: 8\r\n\r\nstatus=a";
  EXPECT_EQ(PostOnce(post), kKeepAliveReply);
  EXPECT_EQ(PostOnce(post), kKeepAliveReply);
  EXPECT_EQ(api.links.size(), 2u);
  ASSERT_EQ(api.requests.size(), 2u);
  EXPECT_TRUE(api.requests[0].contains("Connection: keep-alive\r\n"));
}

struct NotReusedCase {
  const char* name;
  QByteArray reply;
  bool serverCloses;  // after the reply
};

class NotReusedTest : public KeepAliveTest, public testing::WithParamInterface<NotReusedCase> {};

TEST_P(NotReusedTest, NextPostConnectsAgain) {
  const NotReusedCase& c = GetParam();
  KeepAliveServer api;
  api.onRequest = [&c](KeepAliveServer::Link& link, const QByteArray&) {
    link.socket->write(c.reply);
    if (c.serverCloses) link.socket->disconnectFromHost();
  };
  UseServer(api, false);
  Start();
  PostOnce(Post("status=a"));
  PostOnce(Post("status=b"));
  EXPECT_EQ(api.links.size(), 2u);
  EXPECT_EQ(api.requests.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NotReusedTest,
    testing::Values(
        // The server keeps its end open, yet said it would not.
        NotReusedCase{"ServerSaidClose",
                      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false},
        NotReusedCase{"CloseDelimited", "HTTP/1.1 200 OK\r\n\r\nok", true},
        NotReusedCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        NotReusedCase{"MoreThanTheReply",
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", false}),
    test::CaseName());

// The server closes the idle connection; the next post notices before it
// sends, and goes on a new connection without resending anything.
TEST_F(KeepAliveTest, ConnectionClosedWhileIdleIsNoticedBeforeSending) {
  KeepAliveServer api;
  UseServer(api, false);
  Start();
  PostOnce(Post("status=a"));
  ASSERT_EQ(api.links.size(), 1u);
  api.links[0]->socket->disconnectFromHost();
  ASSERT_TRUE(WaitUntil([&] { return api.links[0]->closed; }));
  EXPECT_EQ(PostOnce(Post("status=b")), kClientsReply);
  EXPECT_EQ(api.links.size(), 2u);
  EXPECT_EQ(api.requests.size(), 2u);
  EXPECT_TRUE(OutcomesWith("resent").empty()) << AllOutcomes();
}

// How a server ends a kept connection after it has read (and acted on) the
// request on it.
enum class Drop { Close, Reset, CutAfterStatusLine };

struct SecondRequestCase {
  const char* name;
  bool https;
  const char* route;
  QByteArray first;   // leaves the connection in the pool
  QByteArray second;  // goes on the reused connection, which the server then drops
  Drop drop;
  int timesApplied;   // how often the server acted on the second request
  QByteArray client;  // what the client of the second request gets
  bool resent;
};

QByteArray Passthrough(const QByteArray& method, const QByteArray& target,
                       const QByteArray& body = {}) {
  QByteArray request = method + " " + target +
                       " HTTP/1.1\r\nHost: localhost\r\n"
                       "Authorization: Basic " +
                       kGoodCredential + "\r\n";
  if (!body.isEmpty()) request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// A reply every route passes on: x-v2 translates it, the others relay it as it came.
const QByteArray kCreatedReply =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: "
    "37\r\n\r\n{\"data\":{\"id\":\"1234\",\"text\":\"hello\"}}";

class SecondRequestTest : public KeepAliveTest,
                          public testing::WithParamInterface<SecondRequestCase> {};

// The server applies every request it reads, the dropped one too, so a request
// sent twice shows as applied twice. One that may have changed something is
// never sent again: its client gets a 502 that says the post may have been
// made. An idempotent one goes once more on a fresh connection.
TEST_P(SecondRequestTest, IsSentAgainOnlyWhenRepeatingChangesNothing) {
  const SecondRequestCase& c = GetParam();
  config.route = FindRoute(c.route);
  ASSERT_NE(config.route, nullptr);
  KeepAliveServer api(Tls(c.https));
  api.answersUsersMe = std::string_view(c.route) == "x-v2";
  std::vector<QByteArray> applied;
  api.onRequest = [&](KeepAliveServer::Link& link, const QByteArray& request) {
    applied.push_back(request);
    if (link.requests == 1) {
      link.socket->write(kCreatedReply);
      return;
    }
    switch (c.drop) {
      case Drop::Close:
        link.socket->disconnectFromHost();
        break;
      case Drop::Reset: {
        const linger reset{1, 0};
        ::setsockopt(static_cast<int>(link.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                     &reset, sizeof reset);
        link.socket->abort();
        break;
      }
      case Drop::CutAfterStatusLine:
        link.socket->write("HTTP/1.1 200 OK\r\n");
        link.socket->disconnectFromHost();
        break;
    }
  };
  UseServer(api, c.https);
  Start();
  ASSERT_TRUE(PostOnce(c.first).startsWith("HTTP/1.1 20")) << AllOutcomes();
  ASSERT_EQ(api.links.size(), 1u);

  auto client = Connect();
  client->Send(c.second);
  EXPECT_TRUE(client->WaitFor(c.client)) << client->data.toStdString() << AllOutcomes();
  const QByteArray secondLine = c.second.left(c.second.indexOf(' '));
  EXPECT_EQ(
      std::count_if(applied.begin() + 1, applied.end(),
                    [&](const QByteArray& request) { return request.startsWith(secondLine); }),
      c.timesApplied)
      << AllOutcomes();
  EXPECT_EQ(OutcomesWith("resent on a fresh connection").size(), c.resent ? 1u : 0u)
      << AllOutcomes();
  EXPECT_EQ(api.links.size(), c.resent ? 2u : 1u);
  EXPECT_FALSE(engine->Busy());
}

std::vector<SecondRequestCase> SecondRequestCases() {
  const QByteArray maybeApplied = LocalReplyBytes(LocalReply::MaybeApplied);
  const QByteArray badGateway = LocalReplyBytes(LocalReply::BadGateway);
  const QByteArray passthroughFirst = Passthrough("GET", "/2/users/me");
  std::vector<SecondRequestCase> cases = {
      {"PostClosed", false, "legacy", Post("status=first"), Post("status=second"), Drop::Close, 1,
       maybeApplied, false},
      {"PostReset", false, "legacy", Post("status=first"), Post("status=second"), Drop::Reset, 1,
       maybeApplied, false},
      // The server has begun a reply: it took the request. The reply cannot be read.
      {"PostCutAfterStatusLine", false, "legacy", Post("status=first"), Post("status=second"),
       Drop::CutAfterStatusLine, 1, badGateway, false},
      {"PostClosedHttps", true, "legacy", Post("status=first"), Post("status=second"), Drop::Close,
       1, maybeApplied, false},
      {"XV2PostClosed", false, "x-v2", Post("status=first"), Post("status=second"), Drop::Close, 1,
       maybeApplied, false},
      {"PassthroughPostReset", false, "passthrough", passthroughFirst,
       Passthrough("POST", "/2/tweets", "{}"), Drop::Reset, 1, maybeApplied, false},
      {"PatchClosed", false, "passthrough", passthroughFirst,
       Passthrough("PATCH", "/2/lists/1", "{}"), Drop::Close, 1, maybeApplied, false},
      {"GetClosed", false, "passthrough", passthroughFirst, Passthrough("GET", "/2/users/me"),
       Drop::Close, 2, kCreatedReply, true},
      {"GetReset", false, "passthrough", passthroughFirst, Passthrough("GET", "/2/users/me"),
       Drop::Reset, 2, kCreatedReply, true},
      // Nothing of the reply has reached the client yet: it gets the second whole.
      {"GetCutAfterStatusLine", false, "passthrough", passthroughFirst,
       Passthrough("GET", "/2/users/me"), Drop::CutAfterStatusLine, 2, kCreatedReply, true},
      {"GetResetHttps", true, "passthrough", passthroughFirst, Passthrough("GET", "/2/users/me"),
       Drop::Reset, 2, kCreatedReply, true},
      {"PutClosed", false, "passthrough", passthroughFirst, Passthrough("PUT", "/2/x", "{}"),
       Drop::Close, 2, kCreatedReply, true},
      {"DeleteReset", false, "passthrough", passthroughFirst, Passthrough("DELETE", "/2/tweets/1"),
       Drop::Reset, 2, kCreatedReply, true},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Races, SecondRequestTest, testing::ValuesIn(SecondRequestCases()),
                         test::CaseName());

struct NoResendCase {
  const char* name;
  bool reused;          // the failing request is the second on its connection
  QByteArray answered;  // what the server writes before it closes
  QByteArray client;    // what the client gets
};

class NoResendTest : public KeepAliveTest, public testing::WithParamInterface<NoResendCase> {};

// Never after a reply byte, never on a fresh connection.
TEST_P(NoResendTest, EndsAsWithoutThePool) {
  const NoResendCase& c = GetParam();
  KeepAliveServer api;
  api.onRequest = [&c](KeepAliveServer::Link& link, const QByteArray&) {
    if (link.requests == 1 && c.reused) {
      link.socket->write(kApiReply);
      return;
    }
    link.socket->write(c.answered);
    link.socket->flush();
    link.socket->abort();
  };
  UseServer(api, false);
  Start();
  if (c.reused) PostOnce(Post("status=first"));
  // After a local 501 the client's connection stays open.
  auto client = Connect();
  client->Send(Post("status=failing"));
  EXPECT_TRUE(client->WaitFor(c.client)) << client->data.toStdString() << AllOutcomes();
  EXPECT_EQ(api.links.size(), 1u);
  EXPECT_TRUE(OutcomesWith("resent").empty()) << AllOutcomes();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, NoResendTest,
    // A head cut short never reaches the client: it gets a 502 of the proxy's own.
    testing::Values(NoResendCase{"AfterAReplyByte", true, "HTTP/1.1 200 OK\r\nContent-Len",
                                 LocalReplyBytes(LocalReply::BadGateway)},
                    NoResendCase{"OnAFreshConnection", false, "",
                                 LocalReplyBytes(LocalReply::ConnectionError)}),
    test::CaseName());

// Idle connections leave the pool at its bounds: beyond the count at once,
// and after the idle time.
TEST_F(KeepAliveTest, IdleConnectionsLeaveAtTheirLimits) {
  config.limits.maxIdleUpstream = 1;
  config.limits.upstreamIdle = 4s;
  KeepAliveServer api;
  std::vector<KeepAliveServer::Link*> waiting;
  api.onRequest = [&waiting](KeepAliveServer::Link& link, const QByteArray&) {
    waiting.push_back(&link);
  };
  UseServer(api, false);
  Start();
  // Two posts at once: two connections, both kept alive after their replies.
  auto first = Connect();
  auto second = Connect();
  first->Send(Post("status=a"));
  second->Send(Post("status=b"));
  ASSERT_TRUE(WaitUntil([&] { return waiting.size() == 2; }));
  for (KeepAliveServer::Link* link : waiting) link->socket->write(kApiReply);
  ASSERT_TRUE(first->WaitClosed());
  ASSERT_TRUE(second->WaitClosed());
  // One over the count is closed at once, the other once its idle time is out.
  ASSERT_TRUE(WaitUntil([&] { return api.links[0]->closed != api.links[1]->closed; }));
  time.Advance(config.limits.upstreamIdle - 1ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(api.links[0]->closed && api.links[1]->closed);
  time.Advance(1ms);
  EXPECT_TRUE(WaitUntil([&] { return api.links[0]->closed && api.links[1]->closed; }));
}

struct RouteCase {
  const char* name;
  const char* route;
  QByteArray request;
  QByteArray apiReply;
};

class PooledRouteTest : public KeepAliveTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(PooledRouteTest, TwoRequestsShareOneConnection) {
  const RouteCase& c = GetParam();
  config.route = FindRoute(c.route);
  ASSERT_NE(config.route, nullptr);
  KeepAliveServer api;
  api.answersUsersMe = std::string_view(c.route) == "x-v2";
  api.onRequest = [&c](KeepAliveServer::Link& link, const QByteArray&) {
    link.socket->write(c.apiReply);
  };
  UseServer(api, false);
  Start();
  const QByteArray firstReply = PostOnce(c.request);
  EXPECT_FALSE(firstReply.isEmpty());
  EXPECT_EQ(PostOnce(c.request), firstReply);
  EXPECT_EQ(api.links.size(), 1u);
  EXPECT_EQ(api.requests.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PooledRouteTest,
    testing::Values(
        RouteCase{"XV2", "x-v2", Post("status=hello"),
                  "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: "
                  "37\r\n\r\n{\"data\":{\"id\":\"1234\",\"text\":\"hello\"}}"},
        RouteCase{
            "Passthrough", "passthrough",
            "GET /2/users/me HTTP/1.1\r\nAuthorization: Basic " + kGoodCredential + "\r\n\r\n",
            kKeepAliveReply}),
    test::CaseName());

// Each new TLS connection after the first resumes the session of an earlier
// one, as the server sees it; the pool is kept empty so every post connects.
TEST_F(KeepAliveTest, NewTlsConnectionsResumeTheSession) {
  ASSERT_TRUE(Pki().Errors().empty()) << Pki().Errors();
  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(QStringLiteral(PELLIX_PYTHON),
               QStringList{QStringLiteral(TLS_RESUMPTION_SERVER_SCRIPT)} +
                   Pki().ServerArguments("localhost"));
  std::vector<QByteArray> lines;
  QObject::connect(&server, &QProcess::readyReadStandardOutput, [&] {
    while (server.canReadLine()) lines.push_back(server.readLine().trimmed());
  });
  ASSERT_TRUE(WaitUntil([&] { return !lines.empty(); }));
  ASSERT_TRUE(lines[0].startsWith("listening "));
  config.api = ApiOrigin{true, "localhost", static_cast<std::uint16_t>(lines[0].mid(10).toUInt())};
  config.extraCaCertificates = Pki().Ca();
  config.limits.maxIdleUpstream = 0;
  Start();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(PostOnce(Post("status=a")), kApiReply) << AllOutcomes();
  ASSERT_TRUE(WaitUntil([&] { return lines.size() == 4; }));
  EXPECT_EQ(lines[1], "connection 0 resumed 0");
  EXPECT_EQ(lines[2], "connection 1 resumed 1");
  EXPECT_EQ(lines[3], "connection 2 resumed 1");
  server.kill();
  server.waitForFinished(5000);
}

// A connection made under settings a reload has replaced never goes back to
// the pool: its exchange ends after the reload, and the next request goes to
// the new API on a connection of its own.
TEST_F(KeepAliveTest, AConnectionOfTheOldApiNeverCarriesARequestAfterAReload) {
  KeepAliveServer before;
  KeepAliveServer after;
  ASSERT_TRUE(after.isListening());
  std::vector<KeepAliveServer::Link*> waiting;  // requests not yet answered
  before.onRequest = [&waiting](KeepAliveServer::Link& link, const QByteArray&) {
    waiting.push_back(&link);
  };
  UseServer(before, false);
  Start();

  auto first = Connect();
  first->Send(Post("status=first"));
  ASSERT_TRUE(WaitUntil([&] { return !waiting.empty(); })) << AllOutcomes();
  EngineConfig next = config;
  next.api = ApiOrigin{false, "127.0.0.1", after.serverPort()};
  engine->Reload(next);
  // The old API answers after the reload, keeping its connection open.
  waiting.front()->socket->write(kKeepAliveReply);
  ASSERT_TRUE(first->WaitClosed()) << AllOutcomes();
  EXPECT_EQ(first->data, kClientsReply);

  EXPECT_EQ(PostOnce(Post("status=second")), kClientsReply) << AllOutcomes();
  EXPECT_EQ(before.requests.size(), 1u);
  ASSERT_EQ(after.requests.size(), 1u);
  EXPECT_TRUE(after.requests[0].contains("status=second")) << after.requests[0].toStdString();
}

// A call of the proxy's own goes on a connection of its own, whatever the
// pool holds, and that connection never joins the pool: the posts around it
// share the first connection.
TEST_F(KeepAliveTest, ACallNeitherTakesNorLeavesAPooledConnection) {
  KeepAliveServer api;
  std::vector<KeepAliveServer::Link*> carriedBy;  // each request's connection
  api.onRequest = [&carriedBy](KeepAliveServer::Link& link, const QByteArray&) {
    carriedBy.push_back(&link);
    link.socket->write(kKeepAliveReply);
  };
  UseServer(api, false);
  Start();
  EXPECT_EQ(PostOnce(Post("status=before")), kClientsReply) << AllOutcomes();

  ApiCall call;
  call.url = AbsoluteUrl{config.api, "/2/users/me", ""};
  std::optional<ApiResult> result;
  engine->CallApi(call, [&](ApiResult done) { result = std::move(done); });
  ASSERT_TRUE(WaitUntil([&] { return result.has_value(); })) << AllOutcomes();
  ASSERT_TRUE(result->reply) << result->failure;
  EXPECT_EQ(result->reply->body, "ok");

  EXPECT_EQ(PostOnce(Post("status=after")), kClientsReply) << AllOutcomes();
  ASSERT_EQ(carriedBy.size(), 3u);
  EXPECT_TRUE(api.requests[1].startsWith("GET /2/users/me ")) << api.requests[1].toStdString();
  EXPECT_NE(carriedBy[1], carriedBy[0]);  // the call's own
  EXPECT_EQ(carriedBy[2], carriedBy[0]);  // the one the posts share
}

}  // namespace
}  // namespace pellix::proxy::enginetest
