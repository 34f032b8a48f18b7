// The engine running an x-v2 picture or video post against the fake API
// server (oauthlib judging each upload): processing is waited for on the
// engine's clock, so a test moves it on by hand, and a clean stop waits for
// the post under way.

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <memory>

#include "proxy/routes/Routes.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/FakeApiServerProcess.h"

namespace pellix::proxy::enginetest {
namespace {

using test::FakeApiServerProcess;

class MediaEngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartFakeApi({"--media-polls", "2", "--media-check-after", "5"}));
    config.route = FindRoute("x-v2");
    ASSERT_NE(config.route, nullptr);
  }

  // A GIF post to statuses/update_with_media.xml, as curl -F sends it.
  static QByteArray GifPost() {
    const QByteArray gif = "GIF89a" + QByteArray(30000, 'g');
    const QByteArray body =
        "--b\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\nmoving\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"media[]\"; filename=\"a.gif\"\r\n"
        "Content-Type: image/gif\r\n\r\n" +
        gif + "\r\n--b--\r\n";
    return "POST /1/statuses/update_with_media.xml HTTP/1.1\r\nHost: localhost\r\n"
           "Authorization: Basic " +
           kGoodCredential +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
  }

  int RecordsOf(const QString& path, const QString& method) const {
    int count = 0;
    for (const QJsonObject& record : server->Records()) {
      if (record["path"].toString() == path && record["method"].toString() == method) ++count;
    }
    return count;
  }

  // The job has read the last reply and waits the 5 s the server asked for
  // (no other wait of the engine's is 5 s).
  bool WaitForTheJobToWait() {
    return WaitUntil([this] { return time.DueIn(5s); });
  }
};

TEST_F(MediaEngineTest, ProcessingIsWaitedForOnTheEnginesClock) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Connect();
  client->Send(GifPost());
  ASSERT_TRUE(WaitUntil([this] {
    return RecordsOf(QStringLiteral("/2/media/upload/1880000000000000001/finalize"), "POST") == 1;
  }));
  // pending, in_progress, in_progress, then succeeded: three waits of 5 s.
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    ASSERT_TRUE(WaitForTheJobToWait()) << AllOutcomes();
    EXPECT_EQ(RecordsOf(QStringLiteral("/2/media/upload"), "GET"), poll - 1);
    time.Advance(4999ms);
    EXPECT_EQ(RecordsOf(QStringLiteral("/2/media/upload"), "GET"), poll - 1);
    time.Advance(1ms);
    ASSERT_TRUE(
        WaitUntil([&] { return RecordsOf(QStringLiteral("/2/media/upload"), "GET") == poll; }));
  }
  ASSERT_TRUE(client->WaitClosed()) << AllOutcomes() << client->data.toStdString();
  EXPECT_TRUE(client->data.startsWith("HTTP/1.1 200 OK\r\n")) << client->data.toStdString();
  // The post's user as GET /2/users/me names the account, asked before the upload.
  EXPECT_TRUE(client->data.contains("<screen_name>pellix_second</screen_name>"))
      << client->data.toStdString();
  EXPECT_EQ(RecordsOf(QStringLiteral("/2/users/me"), "GET"), 1);
  EXPECT_EQ(RecordsOf(QStringLiteral("/2/tweets"), "POST"), 1);
  for (const QJsonObject& record : server->Records()) {
    EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
  }
  EXPECT_FALSE(OutcomesWith(QStringLiteral("x-v2 media: v2 status 201")).empty()) << AllOutcomes();
}

TEST_F(MediaEngineTest, ACleanStopWaitsForThePostAndAHalfClosedClientGetsItsReply) {
  ASSERT_NO_FATAL_FAILURE(Start());
  bool drained = false;
  QObject::connect(engine.get(), &ProxyEngine::drained, [&drained] { drained = true; });
  auto client = Connect();
  client->Send(GifPost());
  // As nc -N does: the request, then the end of sending; the reply is still awaited.
  client->EndSending();
  ASSERT_TRUE(WaitForTheJobToWait()) << AllOutcomes();
  engine->StopListening();
  EXPECT_TRUE(engine->Busy());
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    if (poll > 1) {
      ASSERT_TRUE(WaitForTheJobToWait()) << AllOutcomes();
    }
    EXPECT_FALSE(drained);
    time.Advance(5s);
  }
  ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
  EXPECT_TRUE(client->data.startsWith("HTTP/1.1 200 OK\r\n")) << client->data.toStdString();
  EXPECT_TRUE(WaitUntil([&drained] { return drained; }));
  EXPECT_EQ(RecordsOf(QStringLiteral("/2/tweets"), "POST"), 1);
}

}  // namespace
}  // namespace pellix::proxy::enginetest
