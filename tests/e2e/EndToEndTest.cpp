// The proxy from end to end: curl posts through the proxy window's engine on
// 127.0.0.1 to a fake API server that checks the OAuth signature with
// python3-oauthlib, an implementation independent of ours.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Md5.h"
#include "oauth/ApiHost.h"
#include "proxy/Pellixunit1.h"
#include "proxy/RequestRules.h"

namespace pellix::proxy {
namespace {

using namespace std::chrono_literals;

// A safety net only: every wait ends as soon as its condition holds. The
// proxy runs in this process, so waiting must keep the event loop turning.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  bool expired = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&expired] { expired = true; });
  deadline.start(limit);
  while (!done()) {
    if (expired) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

QByteArray Settings() {
  const std::string digest = Md5Hex(Base64Text("account:password").c_str());
  return "[USER]\r\nConsumer_key=e2e-consumer\r\nConsumer_secret=e2e-consumer-secret\r\n"
         "Access_Token=e2e-token\r\nAccess_Token_Secret=e2e-token-secret\r\nID_Pass=" +
         QByteArray::fromStdString(digest) + "\r\n[SYSTEM]\r\nPORT=0\r\n";
}

// The fake API server: its port, and one JSON record per request it answered.
class FakeApiServer {
 public:
  explicit FakeApiServer(const QString& settingsPath) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { ReadLines(); });
    process_.start(QStringLiteral(PELLIX_PYTHON),
                   {QStringLiteral(FAKE_API_SERVER_SCRIPT), QStringLiteral("--port"),
                    QStringLiteral("0"), QStringLiteral("--settings"), settingsPath});
  }
  ~FakeApiServer() {
    process_.kill();
    process_.waitForFinished(5000);
  }

  // 0 until the server has said where it listens.
  quint16 Port() const { return port_; }
  bool Exited() const { return process_.state() == QProcess::NotRunning; }
  const std::vector<QJsonObject>& Records() const { return records_; }

 private:
  void ReadLines() {
    while (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      if (line.startsWith("listening ")) {
        port_ = static_cast<quint16>(line.mid(10).toUInt());
      } else {
        records_.push_back(QJsonDocument::fromJson(line).object());
      }
    }
  }

  QProcess process_;
  quint16 port_ = 0;
  std::vector<QJsonObject> records_;
};

struct CurlResult {
  int exitCode = -1;
  QByteArray output;  // the reply as received, header lines included (-i)
  QByteArray errors;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    QFile file(folder_.filePath("mornel_pellix.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Settings());
    file.close();

    server_ = std::make_unique<FakeApiServer>(file.fileName());
    ASSERT_TRUE(WaitUntil([this] { return server_->Port() != 0 || server_->Exited(); }));
    ASSERT_NE(server_->Port(), 0) << "the fake API server did not start";

    WindowOptions options;
    options.settingsPath = file.fileName().toStdString();
    options.sendLogPath = folder_.filePath("log.txt").toStdString();
    options.upstreamHost = QStringLiteral("127.0.0.1");
    options.upstreamPort = server_->Port();
    options.showError = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };
    form_ = std::make_unique<TForm1>(std::move(options));
    ASSERT_NE(form_->ServerPort(), 0);
  }

  // Runs curl without blocking the event loop that the proxy needs.
  CurlResult Curl(const QStringList& arguments, const QString& path) {
    QProcess curl;
    bool finished = false;
    QObject::connect(&curl, &QProcess::finished, [&finished] { finished = true; });
    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(form_->ServerPort()).arg(path);
    curl.start(QStringLiteral(CURL_PROGRAM),
               QStringList{"-sS", "-i", "--noproxy", "*", "--max-time", "20"} + arguments +
                   QStringList{url});
    CurlResult result;
    if (!WaitUntil([&finished] { return finished; })) {
      curl.kill();
      curl.waitForFinished(5000);
      return result;
    }
    result.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
    result.output = curl.readAllStandardOutput();
    result.errors = curl.readAllStandardError();
    return result;
  }

  QString Caption(const char* label) const {
    return form_->findChild<QLabel*>(QString::fromLatin1(label))->text();
  }

  QTemporaryDir folder_;
  std::unique_ptr<FakeApiServer> server_;
  std::unique_ptr<TForm1> form_;
};

const QString kApiHost = QString::fromLatin1(ApiHost.data(), qsizetype(ApiHost.size()));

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
              "POST http://" + kApiHost + "/1/statuses/update." + form + " HTTP/1.1");
    EXPECT_EQ(record["host"].toString(), kApiHost);
    // The client gets exactly what the API server sent.
    EXPECT_EQ(QString::fromUtf8(result.output), record["reply"].toString());
    EXPECT_TRUE(result.output.startsWith("HTTP/1.1 200 OK\r\n"));

    // The exchange ends with the API server's close; the window returns to waiting.
    EXPECT_TRUE(WaitUntil([this] {
      return Caption("LServer") == "wait ... " && Caption("LTwitter") == "wait ...";
    })) << '"'
        << Caption("LServer").toStdString() << "\" \"" << Caption("LTwitter").toStdString() << '"';
    const QString shown = form_->findChild<QPlainTextEdit*>("Memo_twitter_recv")->toPlainText();
    EXPECT_TRUE(shown.startsWith("HTTP/1.1 200 OK")) << shown.toStdString();
  }

  // What went upstream is in the send log, signed with OAuth and free of the
  // client's Basic credential.
  QFile log(folder_.filePath("log.txt"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray logged = log.readAll();
  EXPECT_TRUE(logged.contains("\r\nAuthorization: OAuth ")) << logged.toStdString();
  EXPECT_FALSE(logged.contains("Basic")) << logged.toStdString();
}

TEST_F(EndToEndTest, WrongPasswordGetsTheLocalReplyAndNothingGoesUpstream) {
  const CurlResult result =
      Curl({"-u", "account:wrong", "-d", "status=hello"}, "/1/statuses/update.xml");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  QByteArray expected;
  for (const std::string& text : LocalReplyTexts(LocalReply::WrongCredential)) {
    expected.append(text.data(), qsizetype(text.size()));
  }
  EXPECT_EQ(result.output, expected);
  EXPECT_TRUE(server_->Records().empty());
}

}  // namespace
}  // namespace pellix::proxy

int main(int argc, char* argv[]) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery may run without the test environment: never ask for a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
