// The proxy program reading its settings again on SIGHUP, as `systemctl
// --user reload` asks it to: posts after the signal go where the new settings
// say, a value that cannot be used keeps the settings in use, and a port
// that cannot be opened keeps the one listened on.

#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>
#include <cstdio>
#include <memory>
#include <string>

#include "common/Base64.h"
#include "common/Md5.h"
#include "tests/proxy/ProxyProgram.h"
#include "tests/support/InProcessApiServer.h"
#include "tests/support/LocalClient.h"
#include "tests/support/Programs.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using test::InProcessApiServer;
using test::LocalClient;
using test::WaitUntil;

const QByteArray kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

QByteArray Post(const QByteArray& body, const std::string& userPass = "user:pass") {
  return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
         QByteArray::fromStdString(Base64Text(userPass)) +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray SettingsFor(const InProcessApiServer& api, const QByteArray& port = "0") {
  return ProgramUserSection() + "[SYSTEM]\r\nPORT=" + port +
         "\r\nAPI_URL=http://127.0.0.1:" + QByteArray::number(api.Port()) + "\r\n";
}

class ReloadTest : public ProxyProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.isListening());
    ASSERT_TRUE(second_.isListening());
    ASSERT_NO_FATAL_FAILURE(WriteSettings(SettingsFor(first_)));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    port_ = WaitForListeningPort();
    ASSERT_NE(port_, 0) << errors_.toStdString();
  }

  // Posts body and answers it at whichever server it reached.
  void PostAndAnswer(const QByteArray& body, InProcessApiServer& expected) {
    const std::size_t before = expected.connections.size();
    LocalClient client(port_);
    client.Send(Post(body));
    InProcessApiServer::Connection* upstream = expected.WaitForRequest(before);
    ASSERT_NE(upstream, nullptr) << errors_.toStdString();
    EXPECT_TRUE(upstream->received.contains(body));
    upstream->Answer(kReply);
    EXPECT_TRUE(client.WaitFor(kReply)) << errors_.toStdString();
  }

  // Sends SIGHUP and waits for the one line it gets.
  bool Reload() {
    const qsizetype before = errors_.count("oauth_pellix: reload: ");
    Signal(SIGHUP);
    return WaitUntil(
               [&] { return errors_.count("oauth_pellix: reload: ") > before || finished_; }) &&
           !finished_;
  }

  InProcessApiServer first_;
  InProcessApiServer second_;
  quint16 port_ = 0;
};

TEST_F(ReloadTest, PostsAfterTheSignalGoWhereTheNewSettingsSay) {
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=before", first_));

  ASSERT_NO_FATAL_FAILURE(WriteSettings(SettingsFor(second_)));
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("oauth_pellix: reload: settings read again from " +
                               SettingsPath().toLocal8Bit() +
                               "; exchanges that start from now on use them; API "
                               "http://127.0.0.1:" +
                               QByteArray::number(second_.Port()) + " (http, host 127.0.0.1"))
      << errors_.toStdString();
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=after", second_));
  EXPECT_EQ(first_.connections.size(), 1u);
}

TEST_F(ReloadTest, AValueThatCannotBeUsedKeepsTheSettingsInUse) {
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nAPI_URL=ftp://127.0.0.1\r\n"));
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  EXPECT_TRUE(
      errors_.contains("oauth_pellix: reload: the settings in use are kept: API_URL "
                       "\"ftp://127.0.0.1\": the scheme must be http or https\n"))
      << errors_.toStdString();
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=still", first_));
}

// The reader's rules are the start's: the first of two keys wins, and the
// reload names the mistake as the start does.
TEST_F(ReloadTest, MistakesInTheFileReadAgainAreNamed) {
  ASSERT_NO_FATAL_FAILURE(WriteSettings(SettingsFor(first_) + "API_URL=http://127.0.0.1:" +
                                        QByteArray::number(second_.Port()) + "\r\n"));
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("oauth_pellix: settings file: lines 9")) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains(": API_URL is given ")) << errors_.toStdString();
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=first", first_));
}

// An account added by a reload posts with its own token, and one removed by
// the next is refused like any wrong credential, nothing sent upstream.
TEST_F(ReloadTest, AccountsComeAndGoWithTheFile) {
  const QByteArray work =
      "[USER:work]\r\nID_Pass=" + QByteArray::fromStdString(Md5Hex(Base64Text("work:pw").c_str())) +
      "\r\nAccess_Token=work-token\r\nAccess_Token_Secret=work-secret\r\n";
  ASSERT_NO_FATAL_FAILURE(WriteSettings(SettingsFor(first_) + work));
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  {
    LocalClient client(port_);
    client.Send(Post("status=work", "work:pw"));
    InProcessApiServer::Connection* upstream = first_.WaitForRequest(0);
    ASSERT_NE(upstream, nullptr) << errors_.toStdString();
    EXPECT_TRUE(upstream->received.contains("oauth_token=\"work-token\""))
        << upstream->received.toStdString();
    upstream->Answer(kReply);
    EXPECT_TRUE(client.WaitFor(kReply)) << errors_.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return errors_.contains(") as [USER:work]\n"); }))
        << errors_.toStdString();
  }

  ASSERT_NO_FATAL_FAILURE(WriteSettings(SettingsFor(first_)));
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  LocalClient refused(port_);
  refused.Send(Post("status=gone", "work:pw"));
  ASSERT_TRUE(WaitUntil([&] { return refused.data.contains("\r\n\r\n") || refused.closed; }));
  EXPECT_TRUE(refused.data.startsWith("HTTP/1.1 401 ")) << refused.data.toStdString();
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=user", first_));
  EXPECT_EQ(first_.connections.size(), 2u);
}

TEST_F(ReloadTest, APortThatCannotBeOpenedKeepsTheOneListenedOn) {
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(SettingsFor(second_, QByteArray::number(taken.serverPort()))));
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("oauth_pellix: reload: the new settings are in use, but port " +
                               QByteArray::number(taken.serverPort()) + " cannot be opened ("))
      << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("); still listening on port " + QByteArray::number(port_) + "\n"))
      << errors_.toStdString();
  // The rest of the new settings is in use, on the old port.
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=old port", second_));
}

TEST_F(ReloadTest, AStopAfterAReloadIsStillClean) {
  ASSERT_TRUE(Reload()) << errors_.toStdString();
  Signal(SIGTERM);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
}

// A save in pellixsetting is the reload: the proxy keeps its pid where the
// tool finds it, and the next post goes where the saved settings say, with
// no signal sent by hand. The pid file goes with the proxy.
TEST_F(ReloadTest, ASaveInPellixsettingReloadsTheRunningProxy) {
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=before", first_));
  const QString pidFile = config_.Path() + QStringLiteral("/oauth_pellix/") +
                          QString::fromStdString(Md5Hex(SettingsPath().toStdString().c_str())) +
                          QStringLiteral(".pid");
  EXPECT_TRUE(QFile::exists(pidFile));

  QProcessEnvironment tool = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) tool.remove(name);
  tool.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.Path());
  tool.insert(QStringLiteral("XDG_RUNTIME_DIR"), config_.Path());
  const qsizetype reloads = errors_.count("oauth_pellix: reload: ");
  const test::ProcessResult saved = test::RunProgram(
      QStringLiteral(PELLIX_SETTING_PROGRAM), {QStringLiteral("--text")},
      "API_URL=http://127.0.0.1:" + QByteArray::number(second_.Port()) + "\n", tool);
  ASSERT_EQ(saved.exitCode, 0) << saved.errors.toStdString();
  EXPECT_TRUE(saved.errors.contains("; the running proxy reloaded it.\n"))
      << saved.errors.toStdString();
  ASSERT_TRUE(
      WaitUntil([&] { return errors_.count("oauth_pellix: reload: ") > reloads || finished_; }));
  ASSERT_NO_FATAL_FAILURE(PostAndAnswer("status=after", second_));

  Signal(SIGTERM);
  ASSERT_TRUE(WaitFinished());
  EXPECT_FALSE(QFile::exists(pidFile));
}

// Under strace, where it is installed: the program opens its settings file
// once at the start and once per reload, while the file is replaced by the
// settings writer's rename between the reloads.
using ReloadUnderStraceTest = ProxyProgramTest;

TEST_F(ReloadUnderStraceTest, OpensTheSettingsFileOncePerStartAndReload) {
  const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
  if (strace.isEmpty()) GTEST_SKIP() << "strace is not installed";
  InProcessApiServer api;
  ASSERT_TRUE(api.isListening());
  ASSERT_NO_FATAL_FAILURE(WriteSettings(SettingsFor(api)));
  const QString trace = config_.FilePath(QStringLiteral("trace.txt"));
  wrapper_ = {strace,
              QStringLiteral("-f"),
              QStringLiteral("-qq"),
              QStringLiteral("-e"),
              QStringLiteral("trace=open,openat,openat2"),
              QStringLiteral("-o"),
              trace};
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NE(WaitForListeningPort(), 0) << errors_.toStdString();
  // strace's child is the proxy.
  QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(proxy_.processId()));
  ASSERT_TRUE(children.open(QIODevice::ReadOnly));
  const pid_t proxy = static_cast<pid_t>(children.readAll().trimmed().toInt());
  ASSERT_GT(proxy, 0);

  constexpr int kReloads = 20;
  const QString settings = SettingsPath();
  for (int i = 0; i < kReloads; ++i) {
    // Replaced whole, as the settings writer does it.
    QFile next(settings + QStringLiteral(".next"));
    ASSERT_TRUE(next.open(QIODevice::WriteOnly));
    next.write(SettingsFor(api) + "REALM=r" + QByteArray::number(i) + "\r\n");
    next.close();
    ASSERT_EQ(
        std::rename(next.fileName().toLocal8Bit().constData(), settings.toLocal8Bit().constData()),
        0);
    ::kill(proxy, SIGHUP);
    ASSERT_TRUE(WaitUntil([&] {
      return errors_.count("oauth_pellix: reload: settings read again") > i || finished_;
    })) << errors_.toStdString();
  }
  ::kill(proxy, SIGTERM);
  ASSERT_TRUE(WaitFinished());

  QFile traced(trace);
  ASSERT_TRUE(traced.open(QIODevice::ReadOnly));
  const QByteArray opened = "\"" + settings.toLocal8Bit() + "\"";
  qsizetype opens = 0;
  for (const QByteArray& line : traced.readAll().split('\n')) {
    if (line.contains(opened)) ++opens;
  }
  EXPECT_EQ(opens, 1 + kReloads);
}

}  // namespace
}  // namespace pellix::proxy
