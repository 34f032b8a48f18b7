// The proxy's command line as a table: each argument list and what it means.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/commands/CommandLine.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using Mode = CommandLine::Mode;

// One row of the table; the argument list holds no program name, since the empty list gives Run
// and a leading "--help" is read as an option. name labels the generated test through
// test::CaseName, and account defaults to empty so that rows without --account can leave it out.
struct CommandLineCase {
  const char* name;
  std::vector<const char*> arguments;
  Mode mode;
  std::string badArgument;
  std::string account = {};
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

// All three fields are compared for every row, so a refused row also pins account to empty and an
// accepted row pins badArgument to empty.
TEST_P(CommandLineTest, ParsesTheArguments) {
  const CommandLineCase& c = GetParam();
  const CommandLine parsed = ParseCommandLine(c.arguments);
  EXPECT_EQ(parsed.mode, c.mode);
  EXPECT_EQ(parsed.badArgument, c.badArgument);
  EXPECT_EQ(parsed.account, c.account);
}

// These rows show that an empty list runs the proxy and that the first command decides:
// {"--version", "--help"} gives Version. Any unknown argument, before or after a command, turns
// the result into BadOption naming that argument, even after --help. The empty-string row expects
// badArgument to be "" as well.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    testing::Values(
        CommandLineCase{"None", {}, Mode::Run, ""},
        CommandLineCase{"Help", {"--help"}, Mode::Help, ""},
        CommandLineCase{"Version", {"--version"}, Mode::Version, ""},
        CommandLineCase{"Authorize", {"--authorize"}, Mode::Authorize, ""},
        CommandLineCase{"Check", {"--check"}, Mode::Check, ""},
        CommandLineCase{"FirstOfTwoDecides", {"--version", "--help"}, Mode::Version, ""},
        CommandLineCase{"HelpBeforeACommand", {"--help", "--check"}, Mode::Help, ""},
        CommandLineCase{"Unknown", {"--frobnicate"}, Mode::BadOption, "--frobnicate"},
        CommandLineCase{"UnknownAfterHelp", {"--help", "-x"}, Mode::BadOption, "-x"},
        CommandLineCase{"UnknownBeforeVersion", {"-x", "--version"}, Mode::BadOption, "-x"},
        // Options are whole words: no abbreviations, no other case, no value.
        CommandLineCase{"Abbreviated", {"--hel"}, Mode::BadOption, "--hel"},
        CommandLineCase{"UpperCase", {"--HELP"}, Mode::BadOption, "--HELP"},
        CommandLineCase{"WithValue", {"--version=1"}, Mode::BadOption, "--version=1"},
        CommandLineCase{"Positional", {"settings.ini"}, Mode::BadOption, "settings.ini"},
        CommandLineCase{"Empty", {""}, Mode::BadOption, ""},
        // Qt's own options are not taken: the platform comes from QT_QPA_PLATFORM.
        CommandLineCase{
            "QtPlatformOption", {"-platform", "offscreen"}, Mode::BadOption, "-platform"}),
    test::CaseName());

// Here --account takes the next argument as its name and may come before or after the command, but
// it needs a command other than --help. If the name is missing, or --account is given twice,
// badArgument is "--account" itself. If the name is refused, badArgument is that name: the empty
// name, "my work" with a blank, and a 33-character name are all refused, while "a.b_c-9" is kept.
INSTANTIATE_TEST_SUITE_P(
    Accounts, CommandLineTest,
    testing::Values(
        CommandLineCase{"CheckOne", {"--check", "--account", "work"}, Mode::Check, "", "work"},
        CommandLineCase{"AccountFirst",
                        {"--account", "a.b_c-9", "--authorize"},
                        Mode::Authorize,
                        "",
                        "a.b_c-9"},
        CommandLineCase{"WithoutName", {"--check", "--account"}, Mode::BadOption, "--account"},
        CommandLineCase{
            "NameWithABlank", {"--check", "--account", "my work"}, Mode::BadOption, "my work"},
        CommandLineCase{"EmptyName", {"--check", "--account", ""}, Mode::BadOption, ""},
        CommandLineCase{"NameOf33",
                        {"--check", "--account", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                        Mode::BadOption,
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        CommandLineCase{
            "Twice", {"--check", "--account", "a", "--account", "b"}, Mode::BadOption, "--account"},
        CommandLineCase{"WithoutACommand", {"--account", "work"}, Mode::BadOption, "--account"},
        CommandLineCase{"WithHelp", {"--help", "--account", "work"}, Mode::BadOption, "--account"}),
    test::CaseName());

// The path given to UsageText is echoed on the Settings line. The usage line must come first, with
// the four commands in this order.
TEST(CommandLineTextTest, UsageNamesTheOptionsAndTheSettingsPath) {
  const std::string usage = UsageText("/home/me/.config/oauth_pellix/mornel_pellix.ini");
  EXPECT_TRUE(
      usage.starts_with("Usage: oauth_pellix [--authorize | --check | --help | --version]\n"));
  EXPECT_NE(usage.find("Settings: /home/me/.config/oauth_pellix/mornel_pellix.ini\n"),
            std::string::npos);
  EXPECT_NE(usage.find("pellixsetting"), std::string::npos);
}

}  // namespace
}  // namespace pellix::proxy
