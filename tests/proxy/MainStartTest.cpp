// The proxy program's start as a newcomer meets it: with no display at all,
// with options, with no settings file, and with the mistakes a hand-edited
// settings file holds. Each line checked is one the program writes to stderr.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <vector>

#include "tests/proxy/ProxyProgram.h"
#include "tests/support/NamedCases.h"
#include "tests/support/Programs.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

// ---- Options, answered before anything starts -----------------------------------

struct OptionCase {
  const char* name;
  QStringList arguments;
  int exitCode;
  QByteArray output;       // what stdout starts with; empty: nothing at all
  QByteArray errorsStart;  // what stderr starts with; empty: nothing at all
};

class ProgramOptionTest : public ProxyProgramTest,
                          public testing::WithParamInterface<OptionCase> {};

TEST_P(ProgramOptionTest, AnswersWithoutADisplayAndStartsNothing) {
  const OptionCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram({c.arguments, /*unitEnvironment=*/false}));
  ASSERT_TRUE(WaitFinished()) << errors_.toStdString();

  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit) << errors_.toStdString();
  EXPECT_EQ(proxy_.exitCode(), c.exitCode) << errors_.toStdString();
  if (c.output.isEmpty()) {
    EXPECT_TRUE(output_.isEmpty()) << output_.toStdString();
  } else {
    EXPECT_TRUE(output_.startsWith(c.output)) << output_.toStdString();
  }
  if (c.errorsStart.isEmpty()) {
    EXPECT_TRUE(errors_.isEmpty()) << errors_.toStdString();
  } else {
    EXPECT_TRUE(errors_.startsWith(c.errorsStart)) << errors_.toStdString();
    EXPECT_TRUE(
        errors_.contains("\nUsage: oauth_pellix [--authorize | --check | --help | --version]\n"))
        << errors_.toStdString();
  }
  // No platform was picked, no settings read, nothing listened.
  EXPECT_FALSE(errors_.contains("oauth_pellix: no display")) << errors_.toStdString();
  EXPECT_FALSE(errors_.contains("listening")) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Options, ProgramOptionTest,
    testing::Values(
        OptionCase{"Help",
                   {QStringLiteral("--help")},
                   0,
                   "Usage: oauth_pellix [--authorize | --check | --help | --version]\n",
                   ""},
        OptionCase{
            "Version", {QStringLiteral("--version")}, 0, "oauth_pellix " PELLIX_VERSION "\n", ""},
        OptionCase{"UnknownOption",
                   {QStringLiteral("--frobnicate")},
                   2,
                   "",
                   "oauth_pellix: unknown option \"--frobnicate\"; the usage follows\n"},
        OptionCase{"HelpWithAnUnknownOption",
                   {QStringLiteral("--help"), QStringLiteral("-x")},
                   2,
                   "",
                   "oauth_pellix: unknown option \"-x\"; the usage follows\n"},
        // A control byte would break the one-line log.
        OptionCase{"ControlByteShownAsQuestionMark",
                   {QStringLiteral("--a\x01z")},
                   2,
                   "",
                   "oauth_pellix: unknown option \"--a?z\"; the usage follows\n"}),
    test::CaseName());

TEST_F(ProxyProgramTest, VersionPrintsOneLineOnly) {
  ASSERT_NO_FATAL_FAILURE(StartProgram({{QStringLiteral("--version")}, false}));
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(output_, QByteArray("oauth_pellix " PELLIX_VERSION "\n"));
}

// ---- No display ------------------------------------------------------------------

TEST_F(ProxyProgramTest, WithoutADisplayPicksOffscreenSaysSoAndListens) {
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram({{}, /*unitEnvironment=*/false}));
  ASSERT_TRUE(WaitForLine("listening on port")) << errors_.toStdString();

  const QList<QByteArray> lines = errors_.split('\n');
  EXPECT_EQ(lines[0],
            "oauth_pellix: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running "
            "without a window on Qt's offscreen platform; set QT_QPA_PLATFORM to choose another")
      << errors_.toStdString();
  EXPECT_EQ(errors_.count("offscreen platform"), 1) << errors_.toStdString();
  // A settings file with nothing wrong gets no word about it.
  EXPECT_FALSE(errors_.contains("settings file")) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains(", settings " + SettingsPath().toLocal8Bit() + ";"))
      << errors_.toStdString();

  Signal(SIGTERM);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
}

TEST_F(ProxyProgramTest, APlatformGivenIsKeptWithoutAWord) {
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());  // the unit's QT_QPA_PLATFORM=offscreen
  ASSERT_TRUE(WaitForLine("listening on port")) << errors_.toStdString();
  EXPECT_FALSE(errors_.contains("no display")) << errors_.toStdString();
}

// ---- First run: no settings file ---------------------------------------------------

struct FirstRunCase {
  const char* name;
  bool settingsFolder;  // the folder oauth_pellix/ inside XDG_CONFIG_HOME exists
  const char* before;   // the line: before, the settings path, after
  const char* after;    // {folder}: the settings file's folder
};

class FirstRunTest : public ProxyProgramTest, public testing::WithParamInterface<FirstRunCase> {};

TEST_P(FirstRunTest, SaysWhatIsMissingAndThatPellixsettingWritesIt) {
  const FirstRunCase& c = GetParam();
  const ProgramStart start{{}, true, c.settingsFolder};
  if (c.settingsFolder) {
    ASSERT_TRUE(QDir(config_.Path()).mkpath(QStringLiteral("oauth_pellix")));
  }
  ASSERT_NO_FATAL_FAILURE(StartProgram(start));

  const QByteArray path = SettingsPath(start).toLocal8Bit();
  const QByteArray folder = QFileInfo(SettingsPath(start)).path().toLocal8Bit();
  const QByteArray line = QByteArray("oauth_pellix: ") + c.before + path +
                          QByteArray(c.after).replace("{folder}", folder);
  ASSERT_TRUE(WaitForLine(line.constData())) << errors_.toStdString();
  EXPECT_EQ(errors_.count("pellixsetting"), 1) << errors_.toStdString();

  // The defaults' port 80 may be taken or free; either way nothing claims a
  // settings file.
  ASSERT_TRUE(test::WaitUntil([this] {
    return errors_.contains("listening on port") || errors_.contains("cannot start") || finished_;
  }));
  if (errors_.contains("listening on port")) {
    EXPECT_TRUE(errors_.contains("listening on port 80, no settings file, defaults in use;"))
        << errors_.toStdString();
  }
  EXPECT_FALSE(errors_.contains(", settings /")) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FirstRunTest,
    testing::Values(
        FirstRunCase{"NoFile", true, "no settings file: ",
                     " does not exist; run pellixsetting to write it (until then every post is "
                     "refused with 401)\n"},
        FirstRunCase{"NoFolder", false, "no settings file: ",
                     " does not exist, nor does its folder {folder}; run pellixsetting to write "
                     "it (until then every post is refused with 401)\n"}),
    test::CaseName());

// ---- Mistakes in the settings file -----------------------------------------------

struct MistakeCase {
  const char* name;
  QByteArray settings;  // the whole file; it listens on port 0
  std::vector<QByteArray> lines;
};

class SettingsMistakeTest : public ProxyProgramTest,
                            public testing::WithParamInterface<MistakeCase> {};

TEST_P(SettingsMistakeTest, NamesEachOnStderrAndStartsAsBefore) {
  const MistakeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteSettings(c.settings));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // The mistakes are named before the listening, which may fail on port 80.
  ASSERT_TRUE(test::WaitUntil([this] {
    return errors_.contains("listening on port") || errors_.contains("cannot start") || finished_;
  })) << errors_.toStdString();

  std::vector<QByteArray> named;
  for (const QByteArray& line : errors_.split('\n')) {
    if (line.startsWith("oauth_pellix: settings file: ")) named.push_back(line.mid(29));
  }
  EXPECT_EQ(named, c.lines) << errors_.toStdString();
}

// The README's old recipe appended API_URL to a file whose last section is USER.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsMistakeTest,
    testing::Values(
        MistakeCase{
            "SystemKeyAppendedUnderUser",
            "[SYSTEM]\r\nPORT=0\r\n" + ProgramUserSection() + "API_URL=http://127.0.0.1:8081\r\n",
            {"line 9: API_URL belongs under [SYSTEM], not [USER]; it is ignored there"}},
        MistakeCase{"UnknownKeyUnderUser",
                    ProgramUserSection() + "Password=pass\r\n[SYSTEM]\r\nPORT=0\r\n",
                    {"line 7: unknown key Password under [USER] is ignored; the keys of [USER] "
                     "are Consumer_key, Consumer_secret, Access_Token, Access_Token_Secret, "
                     "ID_Pass"}},
        MistakeCase{"UnknownKeyUnderSystem",
                    ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nAPI=https://api.x.com\r\n",
                    {"line 9: unknown key API under [SYSTEM] is ignored; the keys of [SYSTEM] "
                     "are PORT, API_URL, CA_FILE, HTTP_PROXY, ROUTE, SIGNATURE_METHOD, REALM, "
                     "TRACE, REQUEST_TOKEN_URL, AUTHORIZE_URL, ACCESS_TOKEN_URL, CHECK_URL, "
                     "LISTEN, ALLOW, TLS_PORT, TLS_CERT, TLS_KEY"}},
        MistakeCase{"KeyGivenTwice",
                    ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nPORT=8080\r\n",
                    {"lines 8 and 9: PORT is given twice under [SYSTEM]; the first is used, "
                     "PORT=0 (line 8)"}},
        // Read as port 80, which may be taken here: the line comes before any listening.
        MistakeCase{"PortWithJunk",
                    ProgramUserSection() + "[SYSTEM]\r\nPORT=18080 ; comment\r\n",
                    {"line 8: PORT \"18080 ; comment\" is not a number; port 80 is used"}}),
    test::CaseName());

// ---- The file the settings tool writes ---------------------------------------------

struct PresetCase {
  const char* name;
  QByteArray apiAnswers;  // the answers from the API question on; the rest keep the file's
  QByteArray apiAndRoute;
};

class SettingToolPresetTest : public ProxyProgramTest,
                              public testing::WithParamInterface<PresetCase> {};

// The settings tool's text mode writes what its window writes (its own tests
// hold the two byte for byte); the proxy must read that file as the panel
// showed it.
TEST_P(SettingToolPresetTest, ProxyStartsOnTheApiAndRouteThePanelShowed) {
  // PORT=0 is kept as the file holds it: the proxy takes a free port.
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.Path());
  environment.remove(QStringLiteral("DISPLAY"));
  environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
  // Four OAuth values, the account, the password and the port: kept.
  const test::ProcessResult written =
      test::RunProgram(QStringLiteral(PELLIX_SETTING_PROGRAM), {QStringLiteral("--text")},
                       QByteArray(7, '\n') + GetParam().apiAnswers, environment);
  ASSERT_EQ(written.exitCode, 0) << written.errors.toStdString();

  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitForLine("listening on port")) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains(GetParam().apiAndRoute)) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Presets, SettingToolPresetTest,
    testing::Values(PresetCase{"XApiV2", "1\n",
                               "; API https://api.x.com (https, host api.x.com, port 443), "
                               "route x-v2, HMAC-SHA1"},
                    PresetCase{"Original", "2\n",
                               "; API http://" PELLIX_API_HOST " (http, host " PELLIX_API_HOST
                               ", port 80), route legacy, HMAC-SHA1"},
                    PresetCase{
                        "Other", "3\nhttps://api.example:8443\npassthrough\nHMAC-SHA256\n",
                        "; API https://api.example:8443 (https, host api.example, port 8443), "
                        "route passthrough, HMAC-SHA256"}),
    test::CaseName());

// ---- A windowed start that fails ---------------------------------------------------

struct FailedStartCase {
  const char* name;
  QByteArray system;  // section SYSTEM; {port}: a port the test holds
  int signalNumber;
};

class FailedStartTest : public ProxyProgramTest,
                        public testing::WithParamInterface<FailedStartCase> {};

// With windows (Qt's minimal platform stands in for a display), the error box
// is open when the one signal comes; nothing listens, so nothing drains.
TEST_P(FailedStartTest, OneSignalEndsItWithStatus1) {
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
  QByteArray system = GetParam().system;
  system.replace("{port}", QByteArray::number(taken.serverPort()));
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\n" + system));
  extraEnvironment_ << QStringLiteral("QT_QPA_PLATFORM=minimal");
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitForLine("oauth_pellix: cannot start: ")) << errors_.toStdString();
  EXPECT_FALSE(finished_) << errors_.toStdString();
  Signal(GetParam().signalNumber);
  ASSERT_TRUE(WaitFinished()) << errors_.toStdString();
  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 1) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, FailedStartTest,
    testing::Values(FailedStartCase{"PortInUseSigint", "PORT={port}\r\n", SIGINT},
                    FailedStartCase{"PortInUseSigterm", "PORT={port}\r\n", SIGTERM},
                    FailedStartCase{"BadRouteSigterm", "PORT=0\r\nROUTE=nowhere\r\n", SIGTERM}),
    test::CaseName());

// ---- A privileged port as a normal user ------------------------------------------

// The proxy run as nobody, which only root can arrange: below 1024 the kernel
// refuses it the port (EACCES), and the start and a reload name the fix.
class PrivilegedPortTest : public ProxyProgramTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run the proxy as nobody";
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) GTEST_SKIP() << "setpriv is not installed";
    QFile unprivileged(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    if (unprivileged.open(QIODevice::ReadOnly) && unprivileged.readAll().trimmed().toInt() <= 80) {
      GTEST_SKIP() << "every user may open port 80 here";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_ = *nobody;
    wrapper_ = {setpriv, QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                QStringLiteral("--clear-groups")};
  }

  // The settings, in a folder the user nobody owns. Call under ASSERT_NO_FATAL_FAILURE.
  void WriteSettingsForNobody(const QByteArray& text) {
    ASSERT_NO_FATAL_FAILURE(WriteSettings(text));
    for (const QString& path :
         {config_.Path(), config_.FilePath(QStringLiteral("oauth_pellix")), SettingsPath()}) {
      ASSERT_EQ(::chown(path.toLocal8Bit().constData(), nobody_.pw_uid, nobody_.pw_gid), 0);
    }
  }

  passwd nobody_{};
};

constexpr char kPortFix[] = "set PORT above 1023 (pellixsetting, or PORT=8080 in [SYSTEM])";

TEST_F(PrivilegedPortTest, StartRefusedPort80NamesTheFix) {
  ASSERT_NO_FATAL_FAILURE(WriteSettingsForNobody(ProgramUserSection() + "[SYSTEM]\r\nPORT=80\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitFinished()) << errors_.toStdString();
  EXPECT_EQ(proxy_.exitCode(), 1) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains(QByteArray("oauth_pellix: cannot start: Cannot listen on port 80: "
                                          "Permission denied; ") +
                               kPortFix + "\n"))
      << errors_.toStdString();
}

TEST_F(PrivilegedPortTest, ReloadRefusedPort80NamesTheFixAndKeepsItsPort) {
  ASSERT_NO_FATAL_FAILURE(WriteSettingsForNobody(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const quint16 port = WaitForListeningPort();
  ASSERT_NE(port, 0) << errors_.toStdString();
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=80\r\n"));
  Signal(SIGHUP);
  const QByteArray line = "cannot be opened (Permission denied); still listening on port " +
                          QByteArray::number(port) + "; " + kPortFix + "\n";
  ASSERT_TRUE(WaitForLine(line.constData())) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("oauth_pellix: reload: the new settings are in use, but port 80 "))
      << errors_.toStdString();
}

// ---- A machine with IPv6 turned off --------------------------------------------------

// The proxy in a network namespace of the test's own whose loopback has IPv6
// turned off, as on a small machine set up so: ::1 is no address there. Needs
// root and the ip command; skipped otherwise.
class Ipv6OffTest : public ProxyProgramTest {
 protected:
  void SetUp() override {
    ip_ = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (::geteuid() != 0 || ip_.isEmpty()) GTEST_SKIP() << "needs root and the ip command";
    name_ = QStringLiteral("pellix6-%1").arg(::getpid());
    ASSERT_EQ(test::RunProgram(ip_, {"netns", "add", name_}).exitCode, 0);
    made_ = true;
    ASSERT_EQ(test::RunProgram(ip_, {"-n", name_, "link", "set", "lo", "up"}).exitCode, 0);
    // Without IPv6 in the kernel there is no switch, and no ::1 either.
    const test::ProcessResult off = test::RunProgram(
        ip_, {"netns", "exec", name_, "sh", "-c",
              "f=/proc/sys/net/ipv6/conf/lo/disable_ipv6; [ ! -e $f ] || echo 1 > $f"});
    ASSERT_EQ(off.exitCode, 0) << off.errors.toStdString();
    wrapper_ = {ip_, QStringLiteral("netns"), QStringLiteral("exec"), name_};
  }
  void TearDown() override {
    ProxyProgramTest::TearDown();
    if (made_) test::RunProgram(ip_, {"netns", "del", name_});
  }

  QString ip_;
  QString name_;
  bool made_ = false;
};

TEST_F(Ipv6OffTest, ThisComputerOnlyListensOnIpv4AndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nLISTEN=127.0.0.1,::1\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const quint16 port = WaitForListeningPort();
  ASSERT_NE(port, 0) << errors_.toStdString();
  EXPECT_TRUE(
      errors_.contains("oauth_pellix: LISTEN: ::1 is not an address of this machine now "
                       "(is IPv6 turned off?); listening without it\n"))
      << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("; LISTEN 127.0.0.1, ALLOW ")) << errors_.toStdString();

  // A client of this machine is served: without a credential, the proxy's 401.
  const test::ProcessResult client = test::RunProgram(
      ip_, QStringList{"netns", "exec", name_, "curl"} + test::CurlTransferOptions() +
               QStringList{"-d", "status=hello",
                           QStringLiteral("http://127.0.0.1:%1/1/statuses/update.xml").arg(port)});
  EXPECT_TRUE(client.output.startsWith("HTTP/1.1 401 "))
      << client.output.toStdString() << client.errors.toStdString();

  // A reload keeps it so, without refusing the listening addresses.
  Signal(SIGHUP);
  ASSERT_TRUE(WaitForLine("reload: settings read again")) << errors_.toStdString();
  EXPECT_EQ(errors_.count("listening without it"), 2) << errors_.toStdString();
  EXPECT_FALSE(errors_.contains("cannot be opened")) << errors_.toStdString();
}

TEST_F(Ipv6OffTest, OnlyAMissingLoopbackStillRefusesTheStart) {
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nLISTEN=::1\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitFinished()) << errors_.toStdString();
  EXPECT_EQ(proxy_.exitCode(), 1) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("oauth_pellix: cannot start: ")) << errors_.toStdString();
}

}  // namespace
}  // namespace pellix::proxy
