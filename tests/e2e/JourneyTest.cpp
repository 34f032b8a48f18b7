// The user's journey: the values typed into pellixsetting's window, the button
// pressed, the proxy started on the file it wrote, and curl posting through the
// proxy to a fake API server that checks the signature with python3-oauthlib.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "common/Base64.h"
#include "proxy/Pellixunit1.h"
#include "proxy/RequestRules.h"
#include "settingtool/Setteingunit1.h"
#include "tests/e2e/Harness.h"

namespace pellix {
namespace {

using namespace pellix::e2e;

const QString kAccount = QStringLiteral("account");
const QString kPassword = QStringLiteral("pässwörd 1");  // non-ASCII: UTF-8 on both sides

TEST(Journey, ValuesEnteredInTheToolLetCurlPostThroughTheProxy) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The tool creates the folder on its first write, as on a fresh machine.
  const QString settingsPath = folder.filePath("oauth_pellix/mornel_pellix.ini");
  const auto noErrorBox = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };

  {
    setting::TForm1 tool(settingsPath.toStdString(), noErrorBox);
    QTest::keyClicks(tool.EdCKey, "journey-consumer");
    QTest::keyClicks(tool.EdCKeySecret, "journey consumer secret+/");
    QTest::keyClicks(tool.EdToken, "1234-journey-token");
    QTest::keyClicks(tool.EdTokenSecret, "journey-token-secret");
    QTest::keyClicks(tool.EdAcc, kAccount);
    tool.EdPass->insert(kPassword);  // as pasted: key clicks carry ASCII only
    QTest::mouseClick(tool.Button1, Qt::LeftButton);
    const QByteArray credential = (kAccount + ":" + kPassword).toUtf8();
    EXPECT_EQ(tool.LBasicEncode->text().toStdString(), Base64Text(credential.toStdString()));
  }

  // The port is the one setting added by hand; 0 lets the system pick a free one.
  QFile settings(settingsPath);
  ASSERT_TRUE(settings.open(QIODevice::Append));
  settings.write("[SYSTEM]\r\nPORT=0\r\n");
  settings.close();

  FakeApiServer server(settingsPath);
  ASSERT_TRUE(WaitUntil([&server] { return server.Port() != 0 || server.Exited(); }));
  ASSERT_NE(server.Port(), 0) << "the fake API server did not start";

  proxy::WindowOptions options;
  options.settingsPath = settingsPath.toStdString();
  options.sendLogPath = folder.filePath("oauth_pellix/log.txt").toStdString();
  options.defaultApi = proxy::ApiOrigin{false, "127.0.0.1", server.Port()};
  options.showError = noErrorBox;
  proxy::TForm1 proxyWindow(std::move(options));
  ASSERT_NE(proxyWindow.ServerPort(), 0);

  const CurlResult accepted =
      RunCurl(proxyWindow.ServerPort(),
              {"-u", kAccount + ":" + kPassword, "--data-urlencode", "status=journey's end"},
              "/1/statuses/update.xml");
  ASSERT_EQ(accepted.exitCode, 0) << accepted.errors.toStdString();
  ASSERT_TRUE(WaitUntil([&server] { return !server.Records().empty(); }));
  const QJsonObject record = server.Records().back();
  EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
  EXPECT_EQ(record["status"].toString(), "journey's end");
  EXPECT_EQ(QString::fromUtf8(accepted.output), record["reply"].toString());

  const CurlResult refused =
      RunCurl(proxyWindow.ServerPort(), {"-u", kAccount + ":wrong", "-d", "status=no"},
              "/1/statuses/update.xml");
  ASSERT_EQ(refused.exitCode, 0) << refused.errors.toStdString();
  QByteArray expected;
  for (const std::string& text : proxy::LocalReplyTexts(proxy::LocalReply::WrongCredential)) {
    expected.append(text.data(), qsizetype(text.size()));
  }
  EXPECT_EQ(refused.output, expected);
  EXPECT_EQ(server.Records().size(), 1u);
}

}  // namespace
}  // namespace pellix
