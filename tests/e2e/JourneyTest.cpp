// The user's journey: the values typed into pellixsetting's window, the button
// pressed, the proxy started on the file it wrote, and curl posting through the
// proxy to a fake API server that checks the signature with python3-oauthlib.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "common/Base64.h"
#include "common/IniFile.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/window/Pellixunit1.h"
#include "settingtool/Setteingunit1.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/Joined.h"
#include "tests/support/Programs.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"

namespace pellix {
namespace {

using test::CurlResult;
using test::FakeApiServerProcess;
using test::LocalReplyBytes;
using test::RunCurl;
using test::TempFolder;
using test::WaitUntil;

// The settings window's widgets, found by their objectName as the form names them.
template <typename T>
T* Find(const setting::TForm1& tool, const char* name) {
  T* widget = tool.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

const QString kAccount = QStringLiteral("account");
const QString kPassword = QStringLiteral("pässwörd 1");  // non-ASCII: UTF-8 on both sides

TEST(Journey, ValuesEnteredInTheToolLetCurlPostThroughTheProxy) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  // The tool creates the folder on its first write, as on a fresh machine.
  const QString settingsPath = folder.FilePath("oauth_pellix/mornel_pellix.ini");
  const auto noErrorBox = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };

  {
    setting::TForm1 tool(settingsPath.toStdString(), noErrorBox);
    QTest::keyClicks(Find<QLineEdit>(tool, "EdCKey"), "journey-consumer");
    QTest::keyClicks(Find<QLineEdit>(tool, "EdCKeySecret"), "journey consumer secret+/");
    QTest::keyClicks(Find<QLineEdit>(tool, "EdToken"), "1234-journey-token");
    QTest::keyClicks(Find<QLineEdit>(tool, "EdTokenSecret"), "journey-token-secret");
    QTest::keyClicks(Find<QLineEdit>(tool, "EdAcc"), kAccount);
    Find<QLineEdit>(tool, "EdPass")->insert(kPassword);  // as pasted: key clicks carry ASCII only
    QTest::mouseClick(Find<QPushButton>(tool, "Button1"), Qt::LeftButton);
    const QByteArray credential = (kAccount + ":" + kPassword).toUtf8();
    EXPECT_EQ(Find<QLabel>(tool, "LBasicEncode")->text().toStdString(),
              Base64Text(credential.toStdString()));
  }

  // A new file listens on this computer only: the tool wrote [SYSTEM] with
  // LISTEN, where the port is the one setting added by hand; 0 lets the
  // system pick a free one.
  IniFile settings(settingsPath.toStdString());
  EXPECT_EQ(settings.ReadString("SYSTEM", "LISTEN", ""), "127.0.0.1,::1");
  settings.WriteString("SYSTEM", "PORT", "0");

  FakeApiServerProcess server(settingsPath);
  ASSERT_TRUE(server.WaitListening()) << "the fake API server did not start";

  proxy::WindowOptions options;
  options.settingsPath = settingsPath.toStdString();
  options.sendLogPath = folder.FilePath("oauth_pellix/log.txt").toStdString();
  options.defaultApi = ApiOrigin{false, "127.0.0.1", server.Port()};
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
  EXPECT_EQ(refused.output, LocalReplyBytes(proxy::LocalReply::WrongCredential));
  EXPECT_EQ(server.Records().size(), 1u);
}

}  // namespace
}  // namespace pellix
