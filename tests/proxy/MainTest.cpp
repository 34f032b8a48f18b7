// The proxy program refusing a setting it cannot use: on the offscreen
// platform, where no one could close an error box, it writes one line naming
// the problem to stderr and exits with 1 before it listens.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <cerrno>
#include <cstring>

#include "tests/proxy/ProxyProgram.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

struct RefusedSettingCase {
  const char* name;
  QByteArray consumerKey;
  QByteArray systemLines;  // the SYSTEM section, PORT=0 unless it says otherwise
  const char* named;       // what the stderr line must name
};

class RefusedSettingTest : public ProxyProgramTest,
                           public testing::WithParamInterface<RefusedSettingCase> {};

TEST_P(RefusedSettingTest, ExitsOneWithOneLineAndNeverListens) {
  const RefusedSettingCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(ProgramUserSection(c.consumerKey) + "[SYSTEM]\r\n" + c.systemLines + "\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitFinished()) << errors_.toStdString();

  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 1) << errors_.toStdString();
  const QList<QByteArray> lines = errors_.trimmed().split('\n');
  ASSERT_EQ(lines.size(), 1) << errors_.toStdString();
  EXPECT_TRUE(lines[0].startsWith("oauth_pellix: cannot start: ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(c.named)) << lines[0].toStdString();
  // Its start line, which follows the listening socket, never came.
  EXPECT_FALSE(errors_.contains("listening on port")) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettingTest,
    testing::Values(
        RefusedSettingCase{"PortBeyond16Bits", "key", "PORT=70000", "Port 70000"},
        RefusedSettingCase{"FtpApiUrl", "key", "PORT=0\r\nAPI_URL=ftp://x", "API_URL \"ftp://x\""},
        RefusedSettingCase{"MissingCaFile", "key", "PORT=0\r\nCA_FILE=/missing",
                           "CA_FILE \"/missing\""},
        RefusedSettingCase{"PlaintextOverHttp", "key",
                           "PORT=0\r\nAPI_URL=http://127.0.0.1:9\r\nSIGNATURE_METHOD=PLAINTEXT",
                           "SIGNATURE_METHOD PLAINTEXT"},
        // It could not go into the Authorization line.
        RefusedSettingCase{"ControlCharacterInConsumerKey", "ke\x01y", "PORT=0",
                           "Consumer_key holds a control character"},
        // RFC 5737's documentation range: never an address of this machine.
        RefusedSettingCase{"ListenOnAnotherMachinesAddress", "key",
                           "PORT=0\r\nLISTEN=127.0.0.1,192.0.2.7",
                           "192.0.2.7 is not an address of this machine"},
        RefusedSettingCase{"AllowNotARange", "key", "PORT=0\r\nALLOW=192.168.1.1/24",
                           "ALLOW \"192.168.1.1/24\""},
        RefusedSettingCase{"TlsPortWithoutItsFiles", "key", "PORT=0\r\nTLS_PORT=8443",
                           "TLS_PORT needs TLS_CERT and TLS_KEY"},
        // The credential could not say which of the two posts.
        RefusedSettingCase{"AnAccountWithUsersIdPass", "key",
                           "PORT=0\r\n[USER:twin]\r\nID_Pass=" +
                               QByteArray::fromStdString(Md5Hex(Base64Text("user:pass").c_str())),
                           "[USER] and [USER:twin] have the same ID_Pass"}),
    test::CaseName());

// A settings file that is there but cannot be read would start the proxy on
// port 80 refusing every post; it is refused like a value that cannot be used.
struct UnreadableSettingsCase {
  const char* name;
  // Puts something that cannot be read where the settings file belongs.
  void (*make)(const QString& path);
  const char* error;  // in the parentheses after the path
  bool deniedByMode = false;
};

class UnreadableSettingsTest : public ProxyProgramTest,
                               public testing::WithParamInterface<UnreadableSettingsCase> {};

TEST_P(UnreadableSettingsTest, ExitsOneNamingThePathAndTheError) {
  const UnreadableSettingsCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  const QByteArray path = SettingsPath().toLocal8Bit();
  ASSERT_TRUE(QFile::remove(SettingsPath()));
  c.make(SettingsPath());
  if (c.deniedByMode && ::access(path.constData(), R_OK) == 0) {
    GTEST_SKIP() << "running as root: mode 000 does not stop root's reads";
  }
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitFinished()) << errors_.toStdString();

  EXPECT_EQ(proxy_.exitCode(), 1) << errors_.toStdString();
  EXPECT_EQ(errors_, "oauth_pellix: cannot start: settings file " + path + " cannot be read (" +
                         QByteArray(c.error) + ")\n");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UnreadableSettingsTest,
    testing::Values(UnreadableSettingsCase{"FolderInPlaceOfFile",
                                           [](const QString& path) { QDir().mkpath(path); },
                                           "it is not a file"},
                    UnreadableSettingsCase{
                        "Fifo",
                        [](const QString& path) { ::mkfifo(path.toLocal8Bit().constData(), 0600); },
                        "it is not a file"},
                    UnreadableSettingsCase{"SymbolicLinkLoop",
                                           [](const QString& path) {
                                             QFile::link(QStringLiteral("mornel_pellix.ini"), path);
                                           },
                                           std::strerror(ELOOP)},
                    UnreadableSettingsCase{"ModeDeniesReading",
                                           [](const QString& path) {
                                             QFile file(path);
                                             file.open(QIODevice::WriteOnly);
                                             file.setPermissions({});
                                           },
                                           std::strerror(EACCES), true}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
