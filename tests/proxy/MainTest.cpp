// The proxy program refusing a setting it cannot use: on the offscreen
// platform, where no one could close an error box, it writes one line naming
// the problem to stderr and exits with 1 before it listens.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QProcess>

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
                           "Consumer_key holds a control character"}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
