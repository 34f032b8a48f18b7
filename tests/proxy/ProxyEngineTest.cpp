// The proxy engine over real loopback sockets: local clients are QTcpSockets
// (and curl), the API server is a QTcpServer in the test.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include "oauth/Signing.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy::enginetest {
namespace {

using test::PrintTo;

// ---- Accepted and forwarded ---------------------------------------------------------

TEST_F(EngineTest, ForwardsTheRewrittenRequestByteForByteAndLogsTheSame) {
  // Start() runs only after any config changes, since the engine is built from the fixture's
  // config; later tests in this file edit config first and then call it.
  Start();
  auto client = Connect();
  // No Content-Length is sent: the body is followed by an empty line. The expected forward below
  // keeps that body and its trailing line breaks byte for byte.
  client->Send(
      "POST /1/statuses/update.json HTTP/1.1\r\n"
      "Host: localhost:8080\r\n"
      "Authorization: Basic " +
      kGoodCredential +
      "\r\n"
      "\r\n"
      "status=hello%20world\r\n"
      "\r\n");
  // The first connection the API server takes; the test stops on null so the pointer is never read
  // when nothing arrived.
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);

  // The same signer, clock and credentials give the line the engine must send.
  SigningState signer(FixedClock);
  // xml=false matches the .json target the client asked for, so the URL that is signed is the one
  // the engine must use.
  const std::string url = EndpointUrl(config.api.Text(), /*xml=*/false);
  // The byte-for-byte comparison below holds only if the engine signs with this same clock,
  // application name and the fixture's four keys; any difference changes the signature and so the
  // whole Authorization line.
  const std::string authorization =
      signer
          .Sign({"myAppli", config.ConsumerKey, config.ConsumerSecret, config.AccessToken,
                 config.AccessTokenSecret},
                RequestToSign{"POST", url, "", "status=hello%20world"}, {})
          .authorizationLine;
  // The API server's host and port, used both in the absolute request target and in the replaced
  // Host header.
  const QByteArray api_host = QByteArray::fromStdString(config.api.Authority());
  // Rewritten request: the target becomes absolute, Host: localhost:8080 becomes the API server's
  // authority, and the Basic line gives way to the signed OAuth line. The body and the empty line
  // after it stay as sent.
  const QByteArray expected = "POST http://" + api_host +
                              "/1/statuses/update.json HTTP/1.1\r\n"
                              "Host: " +
                              api_host + "\r\n" + QByteArray::fromStdString(authorization) +
                              "\r\n"
                              "\r\n"
                              "status=hello%20world\r\n"
                              "\r\n";
  // What reached the API server and what the send log holds must both equal the expected bytes.
  EXPECT_EQ(upstream->received, expected);
  EXPECT_EQ(LogText(), expected);
#ifdef Q_OS_UNIX
  // The mask 0777 keeps only the permission bits, dropping the file-type bits that st_mode also
  // carries.
  struct stat status {};
  ASSERT_EQ(stat(QFile::encodeName(LogPath()).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);  // it holds the signed request
#endif

  // The body as the engine reports it: the form text alone, without the line breaks that follow it
  // on the wire.
  EXPECT_EQ(body, "status=hello%20world");
  ASSERT_FALSE(sendLines.empty());
  // The first send line is the rewritten request line, not the client's relative one.
  EXPECT_EQ(sendLines.front(), "POST http://" + api_host + "/1/statuses/update.json HTTP/1.1");
  // Before any reply the upstream status has moved only to Connect.
  EXPECT_EQ(twitterStatus, std::vector<QString>{"Connect"});

  // The reply must reach the client unchanged, after which the engine closes the client's
  // connection.
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
  EXPECT_TRUE(client->WaitClosed());

  EXPECT_TRUE(OutcomeStartsWith("accepted"));
  EXPECT_TRUE(OutcomeStartsWith("upstream: HTTP/1.1 200 OK"));
  // The stderr log never carries the credential or the secrets.
  for (const QString& line : outcomes) {
    // Each of these strings must be absent from every outcome line: the credential text, the
    // fixture's secrets and token, and the name of the signature parameter.
    for (const char* secret : {"dXNlcjpwYXNz", "consumer-secret-9Z", "token-secret-2W",
                               "access-token-4K", "oauth_signature"}) {
      EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
    }
  }
}

// The upstream socket is written by hand here rather than through Answer(), so the reply can be
// split into pieces.
TEST_F(EngineTest, ReplyInFourPiecesReachesTheClientAsFourTextsThenTheCloseEndsIt) {
  Start();
  auto client = Connect();
  client->Send(Post("status=pieces"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);

  // The head goes on whole, once it is known to be readable; the body's
  // pieces as they come.
  const std::vector<QByteArray> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hel",
                                          "lo wo", "rld"};
  // Each piece is flushed, and the next is held back until the engine has reported this one. Each
  // write is therefore seen as a read of its own, and the reported texts can be compared piece for
  // piece.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    upstream->socket->write(pieces[i]);
    upstream->socket->flush();
    ASSERT_TRUE(WaitUntil([&] { return twitterReceived.size() == i + 1; })) << i;
  }
  // Four writes give four texts, each equal to what was written: the head is not split and the
  // body pieces are not merged.
  EXPECT_EQ(twitterReceived, pieces);
  EXPECT_TRUE(client->WaitFor("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"));
  // Content-Length 11 is already satisfied, yet the client stays connected: the exchange ends on
  // the API server's close, not on the length.
  EXPECT_FALSE(client->closed);

  // Closing the upstream side is what ends the exchange and closes the client.
  upstream->socket->disconnectFromHost();
  EXPECT_TRUE(client->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return serverStatus.size() == 2; }));
  // The local side's wait caption ends with a space and the upstream one does not; the exact
  // strings are compared.
  EXPECT_EQ(serverStatus, (std::vector<QString>{"connect", "wait ... "}));
  EXPECT_EQ(twitterStatus, (std::vector<QString>{"Connect", "wait ..."}));
}

// curl sends Content-Length and nothing after the body; it must get the API
// server's reply unchanged and finish.
TEST_F(EngineTest, CurlPostsThroughTheProxy) {
  Start();
  // -d makes curl send a POST with a form body and Content-Length, and -u gives the Basic
  // credential. --max-time 20 stops curl if the engine never ends the reply.
  QProcess curl;
  curl.start(
      QStringLiteral("curl"),
      {"-s", "--max-time", "20", "-u", "user:pass", "-d", "status=from curl",
       QStringLiteral("http://127.0.0.1:%1/1/statuses/update.xml").arg(engine->ServerPort())});
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  // The engine adds an empty line after the body even though curl sent nothing after it.
  EXPECT_TRUE(upstream->received.endsWith("\r\n\r\nstatus=from curl\r\n\r\n"));
  upstream->Answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<status/>");
  // curl exits only once the connection ends, so this also shows the engine closed it.
  ASSERT_TRUE(WaitUntil([&] { return curl.state() == QProcess::NotRunning; }));
  EXPECT_EQ(curl.exitCode(), 0);
  // With -s, curl's standard output is the reply body alone.
  EXPECT_EQ(curl.readAllStandardOutput(), "<status/>");
}

// ---- The signature where the signed request is shown ---------------------------------

struct ShownSignatureCase {
  const char* name;
  SignatureMethod method;
  // True only for PLAINTEXT, whose signature must be shown as stars.
  bool masked;  // PLAINTEXT's signature is the two secrets
};

// Runs the EngineTest fixture once per signature method.
class ShownSignatureTest : public EngineTest,
                           public testing::WithParamInterface<ShownSignatureCase> {};

// The API server gets the signature; the upstream tab and the send log show it
// only when it is not the secrets themselves.
TEST_P(ShownSignatureTest, UpstreamTabAndSendLog) {
  const ShownSignatureCase& c = GetParam();
  // Set before Start() so the engine signs with this method.
  config.signatureMethod = c.method;
  Start();
  auto client = Connect();
  client->Send(Post("status=shown"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  ASSERT_TRUE(client->WaitFor(kApiReply));

  const qsizetype at = upstream->received.indexOf("oauth_signature=\"");
  ASSERT_GE(at, 0);
  // 17 is the length of oauth_signature=" (15 characters of name, then = and the quote), so start
  // points at the signature's first byte.
  const qsizetype start = at + 17;
  const QByteArray signature =
      upstream->received.mid(start, upstream->received.indexOf('"', start) - start);
  ASSERT_FALSE(signature.isEmpty());
  if (c.masked) {
    // PLAINTEXT joins the consumer secret and the token secret with an encoded '&', which appears
    // as %26.
    EXPECT_EQ(signature, "consumer-secret-9Z%26token-secret-2W");
  }
  QByteArray shown;
  // The send lines are joined with newlines so both places can be searched the same way.
  for (const QByteArray& line : sendLines) shown += line + "\n";
  const QByteArray log = LogText();
  // In the upstream tab and in the log, the real signature appears exactly when it is not masked.
  // A masked one is replaced by stars of the same length: 36 for the PLAINTEXT value above.
  for (const QByteArray& where : {shown, log}) {
    EXPECT_EQ(where.contains("oauth_signature=\"" + signature + "\""), !c.masked) << where.data();
    EXPECT_EQ(where.contains("oauth_signature=\"" + QByteArray(signature.size(), '*') + "\""),
              c.masked)
        << where.data();
    // Neither secret may appear anywhere, not even outside the signature.
    if (c.masked) {
      EXPECT_FALSE(where.contains("consumer-secret-9Z"));
      EXPECT_FALSE(where.contains("token-secret-2W"));
    }
  }
}

// HMAC-SHA1 and HMAC-SHA256 signatures are shown as sent; PLAINTEXT is masked.
INSTANTIATE_TEST_SUITE_P(
    Methods, ShownSignatureTest,
    testing::Values(ShownSignatureCase{"HmacSha1", SignatureMethod::HmacSha1, false},
                    ShownSignatureCase{"HmacSha256", SignatureMethod::HmacSha256, false},
                    ShownSignatureCase{"Plaintext", SignatureMethod::Plaintext, true}),
    test::CaseName());

// ---- Refused locally ------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  QByteArray request;
  LocalReply reply;
  // When true, the test ends once the close is seen, and no second request is sent.
  bool closesConnection;  // the body's framing is lost: the reply ends the connection
};

// Runs the EngineTest fixture over every refusal in the table below.
class RefusalTest : public EngineTest, public testing::WithParamInterface<RefusalCase> {};

// Every refusal answers with its reply and forwards nothing. The connection
// stays open, and a second request on it is taken from an empty buffer, unless
// the refused body cannot be framed.
TEST_P(RefusalTest, AnswersLocally) {
  const RefusalCase& refusal = GetParam();
  Start();
  auto client = Connect();
  client->Send(refusal.request);
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(refusal.reply)));
  // The engine hands the local reply to the client in the same number of texts as LocalReplyTexts
  // gives for it.
  EXPECT_EQ(twitterReceived.size(), LocalReplyTexts(refusal.reply).size());
  EXPECT_TRUE(OutcomeStartsWith("refused"));
  // Nothing reaches the API server, and the upstream status never moves.
  EXPECT_TRUE(api.connections.empty());
  EXPECT_TRUE(twitterStatus.empty());
  if (refusal.closesConnection) {
    EXPECT_TRUE(WaitUntil([&] { return client->closed; }));
    return;
  }
  EXPECT_FALSE(client->closed);

  // Cleared so the second reply is matched against fresh bytes only.
  client->data.clear();
  client->Send(Post("status=second"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  // The second request arrives alone, which shows the refused request's bytes were all consumed.
  EXPECT_TRUE(upstream->received.endsWith("\r\n\r\nstatus=second\r\n\r\n"));
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
  // One upstream connection in all: only the second request was forwarded.
  EXPECT_EQ(api.connections.size(), 1u);
}

// A request head without an Authorization line or Content-Length, which each case completes.
const QByteArray kPostHead = "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n";

// The credential, method and length refusals keep the connection open, except Chunked and
// TooLarge, whose bodies cannot be framed. Every malformed-head case closes it, since the end of
// the request is then unknown.
INSTANTIATE_TEST_SUITE_P(
    OutcomeTable, RefusalTest,
    testing::Values(
        RefusalCase{"MissingScheme",
                    kPostHead + "Authorization: Digest username=\"user\"\r\n\r\nstatus=a\r\n\r\n",
                    LocalReply::MissingCredential, false},
        RefusalCase{"WrongCredential", Post("status=a", Base64("user:wrong")),
                    LocalReply::WrongCredential, false},
        RefusalCase{"NoAuthorizationLine", kPostHead + "\r\nstatus=a\r\n\r\n",
                    LocalReply::MissingCredential, false},
        RefusalCase{"Get",
                    "GET /1/statuses/home_timeline.xml HTTP/1.1\r\nAuthorization: Basic " +
                        kGoodCredential + "\r\n\r\n",
                    LocalReply::MethodNotAllowed, false},
        RefusalCase{"Chunked",
                    kPostHead + "Authorization: Basic " + kGoodCredential +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n",
                    LocalReply::LengthRequired, true},
        RefusalCase{"TooLarge",
                    kPostHead + "Authorization: Basic " + kGoodCredential + "\r\n\r\n" +
                        QByteArray(10000, 'a') + "\r\n\r\n",
                    LocalReply::TooLarge, true},
        // Requests whose end or whose lines another reader would see
        // otherwise: smuggled requests if they went on.
        RefusalCase{"ContentLengthList",
                    kPostHead + "Authorization: Basic " + kGoodCredential +
                        "\r\nContent-Length: 8, 8\r\n\r\nstatus=a",
                    LocalReply::BadRequest, true},
        RefusalCase{"TwoContentLengths",
                    kPostHead + "Authorization: Basic " + kGoodCredential +
                        "\r\nContent-Length: 0\r\nContent-Length: 8\r\n\r\nstatus=a",
                    LocalReply::BadRequest, true},
        RefusalCase{"SignedContentLength",
                    kPostHead + "Authorization: Basic " + kGoodCredential +
                        "\r\nContent-Length: +8\r\n\r\nstatus=a",
                    LocalReply::BadRequest, true},
        RefusalCase{"EmptyTransferEncoding",
                    kPostHead + "Authorization: Basic " + kGoodCredential +
                        "\r\nTransfer-Encoding: \r\n\r\nstatus=a\r\n\r\n",
                    LocalReply::LengthRequired, true},
        RefusalCase{"FoldedLine",
                    kPostHead + "X-Note: a\r\n Authorization: Basic " + kGoodCredential +
                        "\r\n\r\nstatus=a\r\n\r\n",
                    LocalReply::BadRequest, true},
        RefusalCase{"LineWithoutColon",
                    kPostHead + "Authorization: Basic " + kGoodCredential +
                        "\r\nX-Note a\r\n\r\nstatus=a\r\n\r\n",
                    LocalReply::BadRequest, true},
        RefusalCase{"TargetWithBlanks",
                    "POST /1/statuses/update.xml x HTTP/1.1\r\nAuthorization: Basic " +
                        kGoodCredential + "\r\n\r\nstatus=a\r\n\r\n",
                    LocalReply::BadRequest, true}),
    test::CaseName());

// A real client must see the end of a local reply and stop waiting.
TEST_F(EngineTest, CurlFinishesReadingARefusal) {
  Start();
  QProcess curl;
  // -u user:wrong brings a local refusal. Without --fail, curl exits 0 on an HTTP error status.
  curl.start(
      QStringLiteral("curl"),
      {"-s", "--max-time", "20", "-u", "user:wrong", "-d", "status=x",
       QStringLiteral("http://127.0.0.1:%1/1/statuses/update.xml").arg(engine->ServerPort())});
  ASSERT_TRUE(WaitUntil([&] { return curl.state() == QProcess::NotRunning; }));
  EXPECT_EQ(curl.exitCode(), 0);
  const QByteArray reply = LocalReplyBytes(LocalReply::WrongCredential);
  // Only the body is compared: +4 skips the blank line that ends the reply's head.
  EXPECT_EQ(curl.readAllStandardOutput(), reply.mid(reply.indexOf("\r\n\r\n") + 4));
}

// ---- Failed connections -------------------------------------------------------------

TEST_F(EngineTest, RefusedConnectionAnswers501AndLeavesTheLogEmpty) {
  // A port that was bound and then released, so nothing listens there when the engine connects.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  config.api.port = closed.serverPort();
  closed.close();
  // Stale content shows that the log is emptied even when nothing could be sent.
  QFile stale(LogPath());
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.write("an earlier request");
  stale.close();
  Start();

  auto client = Connect();
  client->Send(Post("status=nowhere"));
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_EQ(LogText(), "");
  EXPECT_EQ(twitterStatus, std::vector<QString>{"Error"});
  EXPECT_TRUE(OutcomeStartsWith("connection error"));
  // A connection error is answered locally and does not close the client.
  EXPECT_FALSE(client->closed);
}

TEST_F(EngineTest, UnresolvableHostAnswers501) {
  // The .invalid top-level domain is reserved and never resolves.
  config.api.host = "pellix-upstream.invalid";
  Start();
  auto client = Connect();
  client->Send(Post("status=nowhere"));
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_EQ(LogText(), "");
  EXPECT_FALSE(client->closed);
}

// The API server takes the request and closes without a byte of reply.
TEST_F(EngineTest, CloseBeforeAnyReplyAnswers501) {
  Start();
  auto client = Connect();
  client->Send(Post("status=unanswered"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  // The API server closes after taking the request, without a byte of reply.
  upstream->socket->disconnectFromHost();
  EXPECT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::ConnectionError)));
  EXPECT_FALSE(client->closed);
  EXPECT_EQ(LogText(), upstream->received);  // it was sent, so it is logged
}

TEST_F(EngineTest, UnopenableLogChangesNothingElse) {
  // A directory cannot be opened as the log file. The exchange must still complete as usual.
  config.sendLogPath = dir.path().string();  // a folder, not a file
  Start();
  auto client = Connect();
  client->Send(Post("status=unlogged"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(kApiReply));
  EXPECT_TRUE(client->WaitClosed());
}

// ---- Clients and exchanges ----------------------------------------------------------

// A client that only ends its sending may still be reading; one that is gone
// for good resets the connection, which is what this client does.
TEST_F(EngineTest, ClientLeavingDuringTheForwardStillSendsAndLogsTheRequest) {
  Start();
  auto client = Connect();
  client->Send(Post("status=left"));
  // The request is flushed, and the test waits until the engine has read it before resetting.
  client->socket.flush();
  ASSERT_TRUE(WaitUntil([&] { return !serverReceived.empty(); }));
  // SO_LINGER on with a zero timeout makes abort() send a reset instead of a normal close.
  const linger reset{1, 0};
  setsockopt(int(client->socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client->socket.abort();
  ASSERT_TRUE(
      WaitUntil([&] { return !serverStatus.empty() && serverStatus.back() == "wait ... "; }));

  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  EXPECT_TRUE(upstream->received.endsWith("status=left\r\n\r\n"));
  upstream->Answer(kApiReply);
  ASSERT_TRUE(
      WaitUntil([&] { return !twitterStatus.empty() && twitterStatus.back() == "wait ..."; }));
  // The engine still gets the reply but has no client to pass it to.
  EXPECT_TRUE(twitterReceived.empty());  // the reply was dropped
  EXPECT_EQ(LogText(), upstream->received);
}

// The second is the shorter: nothing of the first may be left behind its end.
TEST_F(EngineTest, TwoRequestsOneAfterTheOtherLeaveOnlyTheSecondInTheLog) {
  Start();
  for (const QByteArray status : {"status=first+and+longer", "status=second"}) {
    // Taken before connecting, so WaitForRequest waits for this round's connection and not the
    // previous one.
    const std::size_t index = api.connections.size();
    auto client = Connect();
    client->Send(Post(status));
    InProcessApiServer::Connection* upstream = api.WaitForRequest(index);
    ASSERT_NE(upstream, nullptr);
    upstream->Answer(kApiReply);
    EXPECT_TRUE(client->WaitFor(kApiReply));
    EXPECT_TRUE(client->WaitClosed());
  }
  ASSERT_EQ(api.connections.size(), 2u);
  // The log holds only the last request sent.
  EXPECT_EQ(LogText(), api.connections[1]->received);
  EXPECT_FALSE(LogText().contains("first"));
}

TEST_F(EngineTest, TwoClientsEachGetTheirOwnReplyWhateverTheOrder) {
  Start();
  auto a = Connect();
  auto b = Connect();
  a->Send(Post("status=from-a"));
  InProcessApiServer::Connection* upstream_a = api.WaitForRequest(0);
  ASSERT_NE(upstream_a, nullptr);
  b->Send(Post("status=from-b"));
  InProcessApiServer::Connection* upstream_b = api.WaitForRequest(1);
  ASSERT_NE(upstream_b, nullptr);
  ASSERT_TRUE(upstream_a->received.contains("status=from-a"));
  ASSERT_TRUE(upstream_b->received.contains("status=from-b"));

  const QByteArray reply_a = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfrom-a";
  const QByteArray reply_b = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfrom-b";
  // b is answered first, although a's request reached the API server first.
  upstream_b->Answer(reply_b);
  EXPECT_TRUE(b->WaitFor(reply_b));
  EXPECT_TRUE(b->WaitClosed());
  // a has received nothing and is still connected while b's exchange ends.
  EXPECT_TRUE(a->data.isEmpty());
  EXPECT_FALSE(a->closed);
  // One client remains connected: the local side does not wait yet.
  EXPECT_EQ(std::count(serverStatus.begin(), serverStatus.end(), "wait ... "), 0);

  upstream_a->Answer(reply_a);
  EXPECT_TRUE(a->WaitFor(reply_a));
  EXPECT_TRUE(a->WaitClosed());
  // Once a is served too, no client remains and the local side reports that it waits.
  ASSERT_TRUE(WaitUntil([&] { return serverStatus.back() == "wait ... "; }));
}

struct PipelineCase {
  const char* name;
  QByteArray first;
  QByteArray second;
  // Empty when the first request is forwarded, since the API server's reply then comes first and
  // alone.
  QByteArray firstReply;       // the local reply to the first, if refused
  QByteArray forwardedStatus;  // the body the API server gets
};

// Runs the EngineTest fixture over both orders of a refused and an accepted request.
class PipelineTest : public EngineTest, public testing::WithParamInterface<PipelineCase> {};

// Two requests in one piece: each is handled once, in order. A forwarded
// request ends the exchange when the API server closes, so text after it is
// never forwarded.
TEST_P(PipelineTest, HandlesEachRequestOnce) {
  const PipelineCase& pipeline = GetParam();
  Start();
  auto client = Connect();
  // Both requests arrive in one write.
  client->Send(pipeline.first + pipeline.second);
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr);
  // The refused first request leaves only status=two to be forwarded; an accepted first means
  // status=one is forwarded and the second never is.
  EXPECT_TRUE(upstream->received.endsWith("\r\n\r\n" + pipeline.forwardedStatus + "\r\n\r\n"));
  upstream->Answer(kApiReply);
  EXPECT_TRUE(client->WaitFor(pipeline.firstReply + kApiReply));
  EXPECT_TRUE(client->WaitClosed());
  ASSERT_TRUE(
      WaitUntil([&] { return !twitterStatus.empty() && twitterStatus.back() == "wait ..."; }));
  // One forward, and one text read from the client, whichever case runs.
  EXPECT_EQ(api.connections.size(), 1u);
  EXPECT_EQ(serverReceived.size(), 1u);
}

// The refused first case expects the local refusal bytes followed by the API server's reply on the
// same connection.
INSTANTIATE_TEST_SUITE_P(
    InOnePiece, PipelineTest,
    testing::Values(PipelineCase{"RefusedThenAccepted", Post("status=one", Base64("user:nope")),
                                 Post("status=two"), LocalReplyBytes(LocalReply::WrongCredential),
                                 "status=two"},
                    PipelineCase{"AcceptedThenAccepted", Post("status=one"), Post("status=two"), "",
                                 "status=one"}),
    test::CaseName());

// ---- Hostile input --------------------------------------------------------------------

QByteArray RandomBytes(std::size_t size, unsigned seed) {
  // A fixed seed makes each case's bytes the same on every run.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  QByteArray bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.append(char(byte(generator)));
  return bytes;
}

struct GarbageCase {
  const char* name;
  QByteArray bytes;
};

class GarbageTest : public EngineTest, public testing::WithParamInterface<GarbageCase> {};

// Whatever a client sends, the engine takes it all in (or refuses it and
// closes that connection) and goes on serving.
TEST_P(GarbageTest, NeverStopsTheProxy) {
  const QByteArray& garbage = GetParam().bytes;
  Start();
  auto client = Connect();
  client->Send(garbage);
  // Done once the engine has reported every byte sent, or has closed the connection.
  ASSERT_TRUE(WaitUntil([&] {
    qsizetype shown = 0;
    for (const QByteArray& piece : serverReceived) shown += piece.size();
    return shown == garbage.size() || client->closed;
  }));
  // Dropping the client closes it before the next client connects.
  client.reset();

  // The count before connecting tells WaitForRequest which connection will be the next one.
  const std::size_t index = api.connections.size();
  auto next = Connect();
  next->Send(Post("status=still-here"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(index);
  ASSERT_NE(upstream, nullptr);
  upstream->Answer(kApiReply);
  EXPECT_TRUE(next->WaitFor(kApiReply));
}

// HugeContentLength's 23-digit value is beyond any 64-bit integer, and HeaderWithoutEnd never
// sends the empty line that ends a head. ManyTinyRequests sends 2000 requests at once.
INSTANTIATE_TEST_SUITE_P(
    Inputs, GarbageTest,
    testing::Values(
        GarbageCase{"RandomBinary", RandomBytes(200000, 7)},
        GarbageCase{"NulBytes", QByteArray(5000, '\0') + "\r\n\r\n" + QByteArray(5000, '\0')},
        GarbageCase{"OnlyLineBreaks", QByteArray("\r\n").repeated(30000)},
        GarbageCase{"HeaderWithoutEnd", "POST / HTTP/1.1\r\nX: " + QByteArray(150000, 'x')},
        GarbageCase{"HugeContentLength",
                    kPostHead + "Content-Length: 99999999999999999999999\r\n\r\nstatus=x"},
        GarbageCase{"NegativeContentLength", kPostHead + "Content-Length: -5\r\n\r\nstatus=x"},
        GarbageCase{"BinaryAfterHeaders",
                    kPostHead + "Content-Length: 3000\r\n\r\n" + RandomBytes(3000, 11)},
        GarbageCase{"ManyTinyRequests", QByteArray("GET / HTTP/1.0\r\n\r\n").repeated(2000)}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy::enginetest
