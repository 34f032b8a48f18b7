// The built pellixsetting, run as a user without a display runs it.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "tests/support/NamedCases.h"
#include "tests/support/Programs.h"
#include "tests/support/TempFolder.h"

namespace pellix::setting {
namespace {

using test::ProcessResult;
using test::RunProgram;
using test::TempFolder;

// No display, no platform named: what a login over ssh gives. The settings
// file goes into the test's own folder.
QProcessEnvironment NoDisplay(const TempFolder& folder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  environment.insert("XDG_CONFIG_HOME", folder.Path());
  return environment;
}

struct OptionCase {
  const char* name;
  QStringList arguments;
  int exitCode;
  const char* stdoutHas;  // nullptr: stdout empty
  const char* stderrHas;  // nullptr: stderr empty
};
using test::PrintTo;

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, AnswersWithoutADisplayAndStartsNothing) {
  const OptionCase& c = GetParam();
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result =
      RunProgram(PELLIX_SETTING_PROGRAM, c.arguments, {}, NoDisplay(folder));
  EXPECT_EQ(result.exitCode, c.exitCode) << result.errors.toStdString();
  if (c.stdoutHas == nullptr) {
    EXPECT_TRUE(result.output.isEmpty()) << result.output.toStdString();
  } else {
    EXPECT_TRUE(result.output.contains(c.stdoutHas)) << result.output.toStdString();
  }
  if (c.stderrHas == nullptr) {
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.toStdString();
  } else {
    EXPECT_TRUE(result.errors.contains(c.stderrHas)) << result.errors.toStdString();
  }
  // Nothing was written: no settings folder appeared.
  EXPECT_FALSE(QFileInfo::exists(folder.FilePath("oauth_pellix")));
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "Usage: pellixsetting [--text]", nullptr},
        OptionCase{"ShortHelp", {"-h"}, 0, "Usage: pellixsetting [--text]", nullptr},
        OptionCase{
            "HelpNamesTheSettingsFile", {"--help"}, 0, "oauth_pellix/mornel_pellix.ini", nullptr},
        OptionCase{"Version", {"--version"}, 0, "pellixsetting " PELLIX_TEST_VERSION, nullptr},
        OptionCase{"HelpWinsOverABadOption", {"--bogus", "--help"}, 0, "Usage:", nullptr},
        OptionCase{"UnknownOption", {"--bogus"}, 2, nullptr, "unknown option --bogus\nUsage:"},
        OptionCase{"ArgumentIsNoSecretInput", {"secret"}, 2, nullptr, "unknown option secret"},
        OptionCase{
            "QtOptionIsNotPassedOn", {"-platform", "xcb"}, 2, nullptr, "unknown option -platform"}),
    test::CaseName());

}  // namespace
}  // namespace pellix::setting
