// bti, Debian's old command-line client, posting through the proxy: it sends
// its status update as a multipart form with a Basic credential, the way the
// clients this proxy is for always did.
//
// bti 034 with a host of its own posts to <host>/update.json, yet reads the
// reply of any update as an XML document whose root is <status>; any other
// reply makes it say "operation failed" and exit with 234. So the .json form
// is checked upstream only, and bti's own verdict is asked with the .xml form
// (the host ends in "update.xml#": curl drops the fragment with bti's suffix).

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonObject>
#include <QProcessEnvironment>

#include "proxy/window/Pellixunit1.h"
#include "tests/e2e/Rig.h"

namespace pellix::e2e {
namespace {

using proxy::TForm1;

const QByteArray kTweet = QStringLiteral("Hello from bti & 100% é").toUtf8();

// The content of the part of a multipart/form-data body (RFC 7578) with that
// name; null when there is none.
QByteArray MultipartField(const QByteArray& body, const QString& contentType,
                          const QByteArray& name) {
  const qsizetype at = contentType.indexOf(QStringLiteral("boundary="));
  if (at < 0) return {};
  QByteArray boundary = contentType.mid(at + 9).section(';', 0, 0).trimmed().toUtf8();
  if (boundary.startsWith('"') && boundary.endsWith('"')) boundary = boundary.mid(1).chopped(1);
  const QByteArray delimiter = "\r\n--" + boundary;
  const QByteArray framed = "\r\n" + body;  // the first delimiter has no CRLF before it
  qsizetype start = framed.indexOf(delimiter);
  while (start >= 0) {
    const qsizetype headEnd = framed.indexOf("\r\n\r\n", start + delimiter.size());
    const qsizetype next = framed.indexOf(delimiter, start + delimiter.size());
    if (headEnd < 0 || next < 0 || headEnd > next) return {};
    const QByteArray head = framed.mid(start, headEnd - start);
    if (head.contains("name=\"" + name + "\"")) return framed.mid(headEnd + 4, next - headEnd - 4);
    start = next;
  }
  return {};
}

class BtiTest : public RigTest {
 protected:
  // bti's update with the text on its standard input; hostPath is the path
  // of its --host on the proxy. A HOME of its own keeps any ~/.bti away, and
  // no proxy from the environment applies.
  ProcessResult RunBti(const TForm1* proxy, const QString& hostPath, const QByteArray& text) {
    const QString home = folder_.FilePath("home");
    QDir().mkpath(home);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      environment.remove(QString::fromLatin1(name));
    }
    environment.insert("HOME", home);
    return RunProgram(QStringLiteral(BTI_PROGRAM),
                      {"--host", LocalUrl(proxy->ServerPort(), hostPath), "--account", kAccount,
                       "--password", kPassword, "--action", "update"},
                      text + "\n", environment);
  }
};

TEST_F(BtiTest, LegacyRouteForwardsItsFormWholeAndSigned) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TForm1* proxy = StartProxy({});
  ASSERT_NE(proxy, nullptr);

  const ProcessResult posted = RunBti(proxy, "/1/statuses", kTweet);
  ASSERT_NE(posted.exitCode, -1) << "bti did not finish";
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
  EXPECT_EQ(record["request_line"].toString(),
            "POST http://127.0.0.1:" + QString::number(server_->Port()) +
                "/1/statuses/update.json HTTP/1.1");
  const QString contentType = record["content_type"].toString();
  EXPECT_TRUE(contentType.startsWith("multipart/form-data")) << contentType.toStdString();
  const QByteArray body = QByteArray::fromBase64(record["body_b64"].toString().toLatin1());
  EXPECT_EQ(record["content_length"].toString(), QString::number(body.size()));
  EXPECT_EQ(MultipartField(body, contentType, "status"), kTweet) << body.toStdString();

  const ProcessResult content = RunBti(proxy, "/1/statuses/update.xml#", kTweet);
  EXPECT_EQ(content.exitCode, 0) << content.errors.toStdString();
  const QJsonObject xmlRecord = NextRequest();
  EXPECT_TRUE(xmlRecord["verified"].toBool()) << xmlRecord["reason"].toString().toStdString();
  EXPECT_EQ(xmlRecord["path"].toString(), "/1/statuses/update.xml");
}

TEST_F(BtiTest, V2RoutePostsWhatWasPipedIn) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartProxy(HttpsApi() + QStringList{"ROUTE=x-v2"});
  ASSERT_NE(proxy, nullptr);

  const ProcessResult posted = RunBti(proxy, "/1/statuses", kTweet);
  ASSERT_NE(posted.exitCode, -1) << "bti did not finish";
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
  EXPECT_EQ(record["scheme"].toString(), "https");
  // bti's "source" field has no place in a post.
  EXPECT_EQ(record["json"].toObject(), (QJsonObject{{"text", QString::fromUtf8(kTweet)}}))
      << record["body"].toString().toStdString();

  const QByteArray again = kTweet + " (again)";
  const ProcessResult content = RunBti(proxy, "/1/statuses/update.xml#", again);
  EXPECT_EQ(content.exitCode, 0) << content.errors.toStdString();
  const QJsonObject xmlRecord = NextRequest();
  EXPECT_TRUE(xmlRecord["verified"].toBool()) << xmlRecord["reason"].toString().toStdString();
  EXPECT_EQ(xmlRecord["json"].toObject()["text"].toString(), QString::fromUtf8(again));
}

}  // namespace
}  // namespace pellix::e2e
