// The credential judged when the header block has come, before any body is
// read: a refusal is answered at once, never invited to send its body, and the
// body that follows is dropped as it comes; what a flood of such connections
// makes the engine hold stays bounded. Fields that never go upstream.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/proxy/EngineFixture.h"

namespace pellix::proxy::enginetest {
namespace {

class IntakeTest : public EngineTest {
 protected:
  // The largest body each route frames by Content-Length.
  static qsizetype LargestBody(const Route* route) {
    return route->Shape() == RequestShape::AnyRequest ? qsizetype(kMaxPassthroughBody)
                                                      : qsizetype(kBodyWindow - 3);
  }
};

// A form post's header block for the route, with bodySize bytes to follow.
QByteArray HeadOf(const QByteArray& credentialLine, qsizetype bodySize,
                  const QByteArray& extra = {}) {
  return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n" + credentialLine + extra +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         QByteArray::number(bodySize) + "\r\n\r\n";
}

const QByteArray kGoodLine = "Authorization: Basic " + kGoodCredential + "\r\n";

struct EarlyRefusalCase {
  const char* name;
  const char* route;
  QByteArray credentialLine;  // the header block's, or none
  LocalReply reply;
  bool expectsContinue;  // the client waits for 100 Continue before its body
};

class EarlyRefusalTest : public IntakeTest, public testing::WithParamInterface<EarlyRefusalCase> {};

// The refusal arrives while the body is still unsent, with no 100 Continue
// before it. The body that follows is dropped exactly to its end, so the next
// request on the connection is read from its first byte and forwarded; a
// client left waiting for 100 Continue may never send its body, so it is
// closed instead.
TEST_P(EarlyRefusalTest, AnsweredBeforeTheBodyWhichIsDropped) {
  const EarlyRefusalCase& c = GetParam();
  config.route = FindRoute(c.route);
  ASSERT_NE(config.route, nullptr);
  Start();
  auto client = Connect();
  const qsizetype bodySize = LargestBody(config.route);
  client->Send(HeadOf(c.credentialLine, bodySize,
                      c.expectsContinue ? "Expect: 100-continue\r\n" : QByteArray()));
  // Exactly the refusal: a 100 Continue before it would be more bytes.
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(c.reply))) << client->data.toStdString();
  EXPECT_TRUE(OutcomeStartsWith("refused"));
  if (c.expectsContinue) {
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->data, LocalReplyBytes(c.reply));
    EXPECT_TRUE(api.connections.empty());
    return;
  }

  // The body, in pieces, then a request with the good credential whose body
  // holds what a refused body must never become: an upstream request.
  const QByteArray refusedBody = "status=" + QByteArray(bodySize - 7, 'r');
  for (qsizetype at = 0; at < refusedBody.size(); at += 4096)
    client->Send(refusedBody.mid(at, 4096));
  const QByteArray nextBody = "status=next";
  client->Send(HeadOf(kGoodLine, nextBody.size()) + nextBody);
  // The x-v2 route sends the status as JSON.
  ASSERT_TRUE(WaitUntil([&] {
    return !api.connections.empty() && api.connections[0]->received.contains("next");
  })) << AllOutcomes();
  EXPECT_EQ(api.connections.size(), 1u);
  EXPECT_FALSE(api.connections[0]->received.contains("rrrr"));
  // The refused body was never shown as received either.
  for (const QByteArray& piece : serverReceived) EXPECT_FALSE(piece.contains("rrrr"));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, EarlyRefusalTest,
    testing::Values(
        EarlyRefusalCase{"LegacyMissing", "legacy", "", LocalReply::MissingCredential, false},
        EarlyRefusalCase{"LegacyWrong", "legacy",
                         "Authorization: Basic " + Base64("user:wrong") + "\r\n",
                         LocalReply::WrongCredential, false},
        EarlyRefusalCase{"XV2Wrong", "x-v2",
                         "Authorization: Basic " + Base64("user:wrong") + "\r\n",
                         LocalReply::WrongCredential, false},
        EarlyRefusalCase{"PassthroughMissing", "passthrough", "", LocalReply::MissingCredential,
                         false},
        EarlyRefusalCase{"PassthroughNoBasic", "passthrough", "Authorization: Digest x\r\n",
                         LocalReply::MissingCredential, false},
        EarlyRefusalCase{"LegacyWaitingForContinue", "legacy", "", LocalReply::MissingCredential,
                         true},
        EarlyRefusalCase{"PassthroughWrongWaitingForContinue", "passthrough",
                         "Authorization: Basic " + Base64("user:wrong") + "\r\n",
                         LocalReply::WrongCredential, true}),
    test::CaseName());

// A legacy post framed by its second blank line: the refused body is dropped
// to that line, and what follows is the next request.
TEST_F(IntakeTest, ABodyFramedByTheSecondMarkIsDroppedToIt) {
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  auto client = Connect();
  client->Send("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::MissingCredential)));
  client->Send("status=refused\r\n");
  client->Send("\r\n" + Post("status=next"));
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr) << AllOutcomes();
  EXPECT_TRUE(upstream->received.endsWith("status=next\r\n\r\n"));
  EXPECT_FALSE(upstream->received.contains("refused"));
}

// A refused body that stops coming is not waited for past the client's
// limits: the connection closes, with no second reply after the 401.
TEST_F(IntakeTest, ARefusedBodyThatStopsComingEndsTheConnection) {
  config.limits.clientIdle = 200ms;
  Start();
  auto client = Connect();
  client->Send(HeadOf("", 9000) + "status=");
  ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::MissingCredential)));
  time.Advance(200ms);
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->data, LocalReplyBytes(LocalReply::MissingCredential));
  EXPECT_EQ(OutcomesWith("request timeout: no byte for 0.2 s; the refused request's body not "
                         "whole, closed")
                .size(),
            1u)
      << AllOutcomes();
}

// Many connections send a header block without a credential, then a body as
// large as a request may have, slowly: each is refused before its body, and
// what the engine holds for them all stays within its bound the whole time,
// far below the bodies' size.
TEST_F(IntakeTest, AFloodWithoutCredentialHoldsBoundedMemory) {
  constexpr int kClients = 24;
  constexpr qsizetype kPiece = 64 * 1024;
  config.route = FindRoute("passthrough");
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    clients.back()->Send(HeadOf("", kMaxPassthroughBody));
  }
  for (auto& client : clients) {
    ASSERT_TRUE(client->WaitFor(LocalReplyBytes(LocalReply::MissingCredential)));
  }

  std::size_t mostHeld = 0;
  QTimer sampler;
  sampler.setInterval(0);  // on every turn of the event loop
  QObject::connect(&sampler, &QTimer::timeout,
                   [&] { mostHeld = std::max(mostHeld, engine->HeldRequestBytes()); });
  sampler.start();
  const QByteArray piece(kPiece, 'b');
  for (qsizetype sent = 0; sent < qsizetype(kMaxPassthroughBody); sent += kPiece) {
    for (auto& client : clients) client->Send(piece);
    ASSERT_TRUE(WaitUntil([&] {
      return std::all_of(clients.begin(), clients.end(),
                         [](const auto& client) { return client->socket.bytesToWrite() == 0; });
    }));
  }
  // A post after each body: answered only once the body before it has all
  // been read and dropped.
  const QByteArray form = "status=x\r\n\r\n";
  for (auto& client : clients) {
    client->data.clear();
    client->Send(HeadOf(kGoodLine, form.size()) + form);
  }
  for (auto& client : clients) ASSERT_TRUE(client->WaitFor(kApiReply)) << AllOutcomes();
  sampler.stop();
  EXPECT_EQ(api.connections.size(), std::size_t(kClients));
  EXPECT_LE(mostHeld, kClients * kMaxHeldBeforeCredential);
  EXPECT_LT(mostHeld, kMaxPassthroughBody);
}

// Expect is answered here and never sent on; fields named with '_' are left
// out and named in one log line.
TEST_F(IntakeTest, ExpectAndUnderscoreFieldsStayHere) {
  api.onRequest = [](InProcessApiServer::Connection& upstream) { upstream.Answer(kApiReply); };
  Start();
  auto client = Connect();
  const QByteArray body = "status=hi";
  client->Send(HeadOf(kGoodLine, body.size(),
                      "Expect: 100-continue\r\nX_Forwarded_For: 10.0.0.1\r\n"
                      "Transfer_Encoding: chunked\r\nX-Kept: yes\r\n"));
  const QByteArray continued(kContinueReply.data(), qsizetype(kContinueReply.size()));
  ASSERT_TRUE(client->WaitFor(continued));
  client->Send(body);
  InProcessApiServer::Connection* upstream = api.WaitForRequest(0);
  ASSERT_NE(upstream, nullptr) << AllOutcomes();
  EXPECT_TRUE(client->WaitFor(continued + kApiReply));
  const QByteArray& sent = upstream->received;
  EXPECT_TRUE(sent.contains("\r\nX-Kept: yes\r\n")) << sent.toStdString();
  EXPECT_FALSE(sent.toLower().contains("expect")) << sent.toStdString();
  EXPECT_FALSE(sent.contains("X_Forwarded_For")) << sent.toStdString();
  EXPECT_FALSE(sent.contains("Transfer_Encoding")) << sent.toStdString();
  EXPECT_EQ(OutcomesWith("request fields with '_' in their names, not sent upstream: "
                         "X_Forwarded_For, Transfer_Encoding")
                .size(),
            1u)
      << AllOutcomes();
}

}  // namespace
}  // namespace pellix::proxy::enginetest
