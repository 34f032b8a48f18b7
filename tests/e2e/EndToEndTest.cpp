// The proxy from end to end: curl posts through the proxy window's engine on
// 127.0.0.1 to a fake API server that checks the OAuth signature with
// python3-oauthlib, an implementation independent of ours.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <memory>
#include <string>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/window/Pellixunit1.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/Joined.h"
#include "tests/support/Programs.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

using test::CurlResult;
using test::FakeApiServerProcess;
using test::LocalReplyBytes;
using test::RunCurl;
using test::TempFolder;
using test::WaitUntil;

QByteArray Settings() {
  const std::string digest = Md5Hex(Base64Text("account:password").c_str());
  return "[USER]\r\nConsumer_key=e2e-consumer\r\nConsumer_secret=e2e-consumer-secret\r\n"
         "Access_Token=e2e-token\r\nAccess_Token_Secret=e2e-token-secret\r\nID_Pass=" +
         QByteArray::fromStdString(digest) + "\r\n[SYSTEM]\r\nPORT=0\r\n";
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    QFile file(folder_.FilePath("mornel_pellix.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Settings());
    file.close();

    server_ = std::make_unique<FakeApiServerProcess>(file.fileName());
    ASSERT_TRUE(server_->WaitListening()) << "the fake API server did not start";

    WindowOptions options;
    options.settingsPath = file.fileName().toStdString();
    options.sendLogPath = folder_.FilePath("log.txt").toStdString();
    options.defaultApi = ApiOrigin{false, "127.0.0.1", server_->Port()};
    apiHost_ = QString::fromStdString(options.defaultApi.Authority());
    options.showError = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };
    form_ = std::make_unique<TForm1>(std::move(options));
    // Shown, as a person sees it: a hidden window keeps nothing for its memos.
    form_->show();
    ASSERT_NE(form_->ServerPort(), 0);
  }

  CurlResult Curl(const QStringList& arguments, const QString& path) {
    return RunCurl(form_->ServerPort(), arguments, path);
  }

  QString Caption(const char* label) const {
    return form_->findChild<QLabel*>(QString::fromLatin1(label))->text();
  }

  TempFolder folder_;
  std::unique_ptr<FakeApiServerProcess> server_;
  std::unique_ptr<TForm1> form_;
  QString apiHost_;  // the API the proxy signs for: the fake server
};

struct Post {
  const char* name;
  QStringList data;  // curl's body options
  const char* path;
  QString status;       // as the API server decodes it
  QString inReplyToId;  // empty when not sent
};

TEST_F(EndToEndTest, SignedStatusUpdatesAreAcceptedAndRelayedUnchanged) {
  const Post posts[] = {
      {"plain status", {"-d", "status=hello"}, "/1/statuses/update.xml", "hello", ""},
      {"blanks and plus, RFC 3986 encoded",
       {"--data-urlencode", "status=good morning + a+b"},
       "/1/statuses/update.xml",
       "good morning + a+b",
       ""},
      {"plus for a blank, form encoded",
       {"-d", "status=good+morning"},
       "/1/statuses/update.xml",
       "good morning",
       ""},
      {"reply to a status",
       {"--data-urlencode", "status=@alice thanks", "-d", "in_reply_to_status_id=12345"},
       "/1/statuses/update.xml",
       "@alice thanks",
       "12345"},
      {"json form", {"-d", "status=hello%20json"}, "/1/statuses/update.json", "hello json", ""},
  };
  for (const Post& post : posts) {
    SCOPED_TRACE(post.name);
    const std::size_t before = server_->Records().size();
    const CurlResult result = Curl(QStringList{"-u", "account:password"} + post.data, post.path);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return server_->Records().size() > before; }));
    const QJsonObject record = server_->Records().back();

    EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
    EXPECT_EQ(record["status"].toString(), post.status);
    EXPECT_EQ(record["in_reply_to_status_id"].toString(), post.inReplyToId);
    const QString form = QString::fromLatin1(post.path).section('.', -1);
    EXPECT_EQ(record["request_line"].toString(),
              "POST http://" + apiHost_ + "/1/statuses/update." + form + " HTTP/1.1");
    EXPECT_EQ(record["host"].toString(), apiHost_);
    // The client gets exactly what the API server sent.
    EXPECT_EQ(QString::fromUtf8(result.output), record["reply"].toString());
    EXPECT_TRUE(result.output.startsWith("HTTP/1.1 200 OK\r\n"));

    // The exchange ends with the API server's close; the window returns to waiting.
    EXPECT_TRUE(WaitUntil([this] {
      return Caption("LServer") == "wait ... " && Caption("LTwitter") == "wait ...";
    })) << '"'
        << Caption("LServer").toStdString() << "\" \"" << Caption("LTwitter").toStdString() << '"';
    // The memo takes its lines once its tab is shown.
    auto* shown = form_->findChild<QPlainTextEdit*>("Memo_twitter_recv");
    form_->show();
    form_->findChild<QTabWidget*>("MainPageList")->setCurrentWidget(shown->parentWidget());
    EXPECT_TRUE(WaitUntil([&] { return shown->toPlainText().startsWith("HTTP/1.1 200 OK"); }))
        << shown->toPlainText().toStdString();
  }

  // What went upstream is in the send log, signed with OAuth and free of the
  // client's Basic credential.
  QFile log(folder_.FilePath("log.txt"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray logged = log.readAll();
  EXPECT_TRUE(logged.contains("\r\nAuthorization: OAuth ")) << logged.toStdString();
  EXPECT_FALSE(logged.contains("Basic")) << logged.toStdString();
}

TEST_F(EndToEndTest, WrongPasswordGetsTheLocalReplyAndNothingGoesUpstream) {
  const CurlResult result =
      Curl({"-u", "account:wrong", "-d", "status=hello"}, "/1/statuses/update.xml");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  EXPECT_EQ(result.output, LocalReplyBytes(LocalReply::WrongCredential));
  EXPECT_TRUE(server_->Records().empty());
}

}  // namespace
}  // namespace pellix::proxy
