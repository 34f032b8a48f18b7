// The built pellixsetting, run as a user without a display runs it: its
// options, and its text mode through a pipe and through a pseudo-terminal,
// checked against the file the window writes for the same values.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/PidFile.h"
#include "settingtool/Setteingunit1.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedCases.h"
#include "tests/support/NamedProcess.h"
#include "tests/support/Programs.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Terminal.h"

namespace pellix::setting {
namespace {

using test::OpenSslBase64;
using test::OpenSslMd5Hex;
using test::ProcessResult;
using test::ReadBytes;
using test::RunProgram;
using test::TempFolder;
using test::TerminalRun;
using test::WriteBytes;

// No display, no platform named: what a login over ssh gives. The settings
// file goes into the test's own folder.
QProcessEnvironment NoDisplay(const TempFolder& folder) {
  // Starting from the test's own environment keeps PATH and the rest; removing these three leaves
  // Qt with no display and no forced platform.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  // With XDG_CONFIG_HOME here, the program's settings land at
  // folder/oauth_pellix/mornel_pellix.ini, the path SettingsFileIn builds.
  environment.insert("XDG_CONFIG_HOME", folder.Path());
  return environment;
}

// One command-line case: the arguments, the expected exit code, and a substring each stream must
// contain; name labels the instance.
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
  // stderr is attached to the failure so a wrong exit code shows the program's own reason.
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

// Exit 2 marks a refused command line, and help wins even after an unknown option. NameTooLong's
// name has 33 characters, one past the 32 allowed; "a b" and "USER:x" fail the character set
// instead.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "Usage: pellixsetting [--text]", nullptr},
        OptionCase{"ShortHelp", {"-h"}, 0, "Usage: pellixsetting [--text]", nullptr},
        OptionCase{
            "HelpNamesTheSettingsFile", {"--help"}, 0, "oauth_pellix/mornel_pellix.ini", nullptr},
        OptionCase{"HelpSaysASaveReloads", {"--help"}, 0, "is sent SIGHUP", nullptr},
        OptionCase{"Version", {"--version"}, 0, "pellixsetting " PELLIX_TEST_VERSION, nullptr},
        OptionCase{"HelpWinsOverABadOption", {"--bogus", "--help"}, 0, "Usage:", nullptr},
        OptionCase{"UnknownOption", {"--bogus"}, 2, nullptr, "unknown option --bogus\nUsage:"},
        OptionCase{"ArgumentIsNoSecretInput", {"secret"}, 2, nullptr, "unknown option secret"},
        OptionCase{
            "QtOptionIsNotPassedOn", {"-platform", "xcb"}, 2, nullptr, "unknown option -platform"},
        OptionCase{"HelpNamesTheAccountOptions", {"--help"}, 0, "--remove NAME", nullptr},
        OptionCase{
            "AccountNeedsAName", {"--account"}, 2, nullptr, "--account needs an account name"},
        OptionCase{"BadAccountName",
                   {"--account", "a b"},
                   2,
                   nullptr,
                   "--account a b: an account name is 1 to 32 of A-Z a-z 0-9 . _ -"},
        OptionCase{"BadNameToRemove", {"--remove", "USER:x"}, 2, nullptr, "an account name is"},
        OptionCase{"NameTooLong",
                   {"--account", "abcdefghijklmnopqrstuvwxyz0123456"},
                   2,
                   nullptr,
                   "an account name is"},
        OptionCase{"ListGoesAlone", {"--list", "--text"}, 2, nullptr, "--list goes with no other"},
        OptionCase{"RemoveGoesAlone",
                   {"--remove", "work", "--text"},
                   2,
                   nullptr,
                   "--remove goes with no other"}),
    test::CaseName());

// ---- Text mode ----------------------------------------------------------------

// Where the program puts the settings file under XDG_CONFIG_HOME.
std::string SettingsFileIn(const TempFolder& folder) {
  // The same relative path the program uses under XDG_CONFIG_HOME, so tests can seed the file and
  // read what the program wrote.
  return folder / "oauth_pellix/mornel_pellix.ini";
}

// The answers a user gives, in the window's order; nullopt where the input
// ends before the question.
struct Answers {
  std::vector<std::string> lines;
};

// The file the window writes when started on `before` and given these
// answers: an answer replaces the edit's text, a missing or empty OAuth
// answer keeps what the window read.
std::optional<std::string> WindowFile(const std::optional<std::string>& before,
                                      const std::vector<std::string>& answers) {
  // Builds the reference file by driving the real window in a folder of its own: seed the file,
  // put each non-empty answer into its edit, click save, read the bytes back; nullopt if the
  // window wrote nothing.
  TempFolder folder;
  const std::string path = folder / "mornel_pellix.ini";
  if (before) WriteBytes(path, *before);
  // The error callback is ignored; a refused save shows up as a missing or unchanged file in the
  // comparison.
  TForm1 window(path, [](const QString&) {});
  // The same order as the six text-mode questions: consumer key and secret, access token and
  // secret, account, password.
  const char* names[] = {"EdCKey", "EdCKeySecret", "EdToken", "EdTokenSecret", "EdAcc", "EdPass"};
  // Answers past six are ignored, and fewer than six stop early, so the remaining edits keep what
  // the window read from the file.
  for (std::size_t i = 0; i < answers.size() && i < std::size(names); ++i) {
    // An empty answer means keep, so the edit stays at its loaded value instead of being cleared.
    if (answers[i].empty()) continue;
    window.findChild<QLineEdit*>(names[i])->setText(QString::fromStdString(answers[i]));
  }
  // Button1 saves, running the same write path a user's click would.
  window.findChild<QPushButton*>("Button1")->click();
  return ReadBytes(path);
}

// Each answer becomes one newline-terminated line, and an empty answer a bare newline; for {"ck",
// ""} the bytes are "ck\n\n".
QByteArray PipeInput(const std::vector<std::string>& answers) {
  QByteArray input;
  for (const std::string& answer : answers) input += QByteArray::fromStdString(answer) + "\n";
  return input;
}

// pellixsetting --text on a pseudo-terminal.
TerminalRun RunOnTerminal(const TempFolder& folder, const std::vector<std::string>& prompts,
                          const std::vector<std::string>& answers) {
  // Fixes the program, --text and the no-display environment, so each test gives only the prompts
  // it awaits and the answers it types.
  return test::RunOnTerminal(PELLIX_SETTING_PROGRAM, {"--text"}, NoDisplay(folder), prompts,
                             answers);
}

struct TextCase {
  const char* name;
  std::optional<std::string> before;  // the file at start; nullopt: none
  std::vector<std::string> answers;   // fewer than six: the input ends there
  // Empty arguments run without --text and rely on the missing display to pick text mode.
  QStringList arguments;
};

// A hand-edited start with CRLF line ends, a comment, [SYSTEM] before [USER] and a stored ID_Pass,
// so tests can see untouched bytes survive and empty answers keep old values.
const std::string kStarted =
    "; by hand\r\n[SYSTEM]\r\nPORT=8080\r\n[USER]\r\nConsumer_key=old\r\nConsumer_secret=oldcs\r\n"
    "Access_Token=oldat\r\nAccess_Token_Secret=oldats\r\nID_Pass=0123\r\n";

class TextModeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextModeTest, PipeWritesWhatTheWindowWrites) {
  const TextCase& c = GetParam();
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = SettingsFileIn(folder);
  // The settings folder is created only for a starting file; otherwise the program must create it
  // itself.
  if (c.before) {
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, *c.before);
  }
  const ProcessResult result =
      RunProgram(PELLIX_SETTING_PROGRAM, c.arguments, PipeInput(c.answers), NoDisplay(folder));
  // ASSERT stops here because a failed run leaves no file worth comparing.
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // Byte equality with the window's file covers key order, CRLF ends and kept values at once.
  EXPECT_EQ(ReadBytes(path), WindowFile(c.before, c.answers));

  // The token as the window's field shows it, and no prompt on a pipe.
  const bool kept = c.answers.size() < 6 || (c.answers[4].empty() && c.answers[5].empty());
  const std::string token =
      kept ? std::string(kCredentialKept) : OpenSslBase64(c.answers[4] + ":" + c.answers[5]);
  // On a pipe stdout holds only this one line, so any prompt printed there would break the
  // equality.
  EXPECT_EQ(result.output.toStdString(), "Basic Auth Encodeing : " + token + "\n");
  // Without --text the program still explains on stderr that there is no display.
  if (c.arguments.isEmpty()) {
    EXPECT_TRUE(result.errors.contains("no display")) << result.errors.toStdString();
  }
}

TEST_P(TextModeTest, TerminalWritesWhatTheWindowWritesAndHidesTheSecrets) {
  const TextCase& c = GetParam();
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = SettingsFileIn(folder);
  if (c.before) {
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, *c.before);
  }
  // Prompts are awaited in this order; the program must show each before the next answer is typed.
  std::vector<std::string> prompts = {"Consumer key:",        "Consumer secret:", "Access Token:",
                                      "Access Token Secret:", "Account :",        "Pass Word:"};
  std::vector<std::string> typed = c.answers;
  // A password is typed twice on a terminal.
  if (c.answers.size() >= 6 && !c.answers[5].empty()) {
    prompts.push_back("Pass Word again:");
    // Inserted at index 6, right after the password, so NewFileAllSix types seven lines with
    // pw-secret at 5 and 6; an empty password gets no confirmation.
    typed.insert(typed.begin() + 6, c.answers[5]);
  }
  // Port is the last prompt listed, and typed holds fewer entries than prompts, so nothing is
  // typed for it here.
  prompts.push_back("Port:");
  const TerminalRun run = RunOnTerminal(folder, prompts, typed);
  ASSERT_EQ(run.exitCode, 0) << run.screen;
  // The terminal must write the same bytes as the window for the same answers; the repeated
  // password changes no value.
  EXPECT_EQ(ReadBytes(path), WindowFile(c.before, c.answers));

  // The secrets and the password never show; a stored secret is not offered
  // as text either.
  for (std::size_t secret : {1u, 3u, 5u}) {
    if (secret < c.answers.size() && !c.answers[secret].empty()) {
      EXPECT_EQ(run.screen.find(c.answers[secret]), std::string::npos) << run.screen;
    }
  }
  // oldcs and oldats are kStarted's stored secrets; a bracketed default must never show them.
  for (const char* stored : {"oldcs", "oldats"}) {
    EXPECT_EQ(run.screen.find(stored), std::string::npos) << run.screen;
  }
  // What is not secret echoes as typed, and the file's key is offered.
  if (!c.answers.empty() && !c.answers[0].empty()) {
    // The consumer key is not secret, so its typed echo must be visible.
    EXPECT_NE(run.screen.find(c.answers[0]), std::string::npos) << run.screen;
  }
  if (c.before) {
    // With a starting file, the stored key is offered in brackets as the default.
    EXPECT_NE(run.screen.find("Consumer key: [old]"), std::string::npos) << run.screen;
  }
  EXPECT_NE(run.screen.find("Basic Auth Encodeing : "), std::string::npos) << run.screen;
}

// EndOfInputKeepsTheRest answers only the key, so every later field keeps the file's value;
// NoDisplayAsksToo passes no arguments at all.
INSTANTIATE_TEST_SUITE_P(
    Answers, TextModeTest,
    ::testing::Values(
        TextCase{"NewFileAllSix",
                 std::nullopt,
                 {"ck", "cs-secret", "at", "ats-secret", "user", "pw-secret"},
                 {"--text"}},
        TextCase{"NoDisplayAsksToo",
                 std::nullopt,
                 {"ck", "cs-secret", "at", "ats-secret", "user", "pw-secret"},
                 {}},
        TextCase{"NonAsciiValues",
                 std::nullopt,
                 {"cké", "cs-secret", "at", "ats-secret", "usér", "pässワード"},
                 {"--text"}},
        TextCase{"EmptyAnswersKeepEverything", kStarted, {"", "", "", "", "", ""}, {"--text"}},
        TextCase{"NewSecretOnly", kStarted, {"", "new-cs-secret", "", "", "", ""}, {"--text"}},
        TextCase{"EndOfInputKeepsTheRest", kStarted, {"newck"}, {"--text"}},
        TextCase{"NewCredentialOnly", kStarted, {"", "", "", "", "user", "pw-secret"}, {"--text"}}),
    test::CaseName());

// A refused answer writes nothing and says which field and why.
TEST(TextMode, RefusedValueWritesNothing) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  // A blank at either end or enclosing quotes refuse a value; the message names the field by its
  // label.
  const Case cases[] = {
      {"trailing blank", "ck \ncs\nat\nats\nuser\npass\n",
       "Consumer key begins or ends with a blank"},
      {"quoted secret", "ck\ncs\nat\n'ats'\nuser\npass\n",
       "Access Token Secret is enclosed in quotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_TRUE(folder.Valid());
    const std::string path = SettingsFileIn(folder);
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, kStarted);
    const ProcessResult result = RunProgram(PELLIX_SETTING_PROGRAM, {"--text"},
                                            QByteArray::fromStdString(c.input), NoDisplay(folder));
    // Exit 1 marks a refused value, as against exit 2 for a refused command line.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains(c.error)) << result.errors.toStdString();
    // No token line is printed when the save is refused.
    EXPECT_TRUE(result.output.isEmpty()) << result.output.toStdString();
    // The starting file must stay byte for byte: a refusal writes nothing.
    EXPECT_EQ(ReadBytes(path), kStarted);
  }
}

TEST(TextMode, RefusedWriteNamesTheFileAndExits1) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  // Even root cannot make a folder where a regular file stands.
  WriteBytes(folder / "oauth_pellix", "");
  // With a regular file named oauth_pellix, the settings folder cannot be created, so the write
  // itself must fail.
  const ProcessResult result = RunProgram(PELLIX_SETTING_PROGRAM, {"--text"},
                                          "ck\ncs\nat\nats\nuser\npass\n", NoDisplay(folder));
  EXPECT_EQ(result.exitCode, 1);
  // The fragment is part of the program's Japanese write-failure message, compared as UTF-8 bytes.
  EXPECT_TRUE(result.errors.contains(QString::fromUtf8("に書き込めません").toUtf8()))
      << result.errors.toStdString();
}

// The connection questions after the six: the same keys as the window's panel.
TEST(TextMode, ConnectionAnswersWriteWhatThePanelWrites) {
  // system is appended to kStarted, lines follow six empty answers, and inWindow sets the same
  // values through the window's widgets.
  struct Case {
    const char* name;
    std::string system;              // the [SYSTEM] section at start
    std::vector<std::string> lines;  // the answers after the six
    std::function<void(TForm1&)> inWindow;
  };
  // Text answers are 1-based where the combo is 0-based: API "1" is index 0, "2" index 1, "other"
  // index 2. "-" clears the CA file. The last case answers nothing, so even values the program
  // refuses as answers stay as written.
  const Case cases[] = {
      {"port and X API v2",
       "",
       {"8080", "1"},
       [](TForm1& w) {
         w.EdPort->setText("8080");
         w.CbApi->setCurrentIndex(0);
       }},
      {"Other with its three and a proxy",
       "[SYSTEM]\r\nTRACE=1\r\n",
       {"", "other", "https://api.example:8443", "passthrough", "hmac-sha256", "",
        "http://gw:3128"},
       [](TForm1& w) {
         w.CbApi->setCurrentIndex(2);
         w.EdApiUrl->setText("https://api.example:8443");
         w.CbRoute->setCurrentText("passthrough");
         w.CbSignature->setCurrentText("HMAC-SHA256");
         w.EdHttpProxy->setText("http://gw:3128");
       }},
      {"back to the original, no CA file",
       "[SYSTEM]\r\nAPI_URL=https://api.x.com\r\nROUTE=x-v2\r\nCA_FILE=/gone.pem\r\n",
       {"", "2", "-"},
       [](TForm1& w) {
         w.CbApi->setCurrentIndex(1);
         w.EdCaFile->clear();
       }},
      {"the end of input keeps the hand-written section",
       "[SYSTEM]\r\nport = 0x1F90\r\nroute=LEGACY\r\nAPI_URL=ftp://refused\r\n",
       {},
       [](TForm1&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = kStarted + c.system;
    TempFolder windowFolder;
    const std::string windowPath = windowFolder / "mornel_pellix.ini";
    WriteBytes(windowPath, before);
    {
      std::vector<QString> errors;
      // Any message the window reports fails the case; errors.front() is evaluated only on
      // failure, when the list is non-empty, because gtest streams messages only then.
      TForm1 window(windowPath, [&errors](const QString& message) { errors.push_back(message); });
      c.inWindow(window);
      window.Button1->click();
      EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
    }

    TempFolder folder;
    const std::string path = SettingsFileIn(folder);
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, before);
    // Six empty answers keep kStarted's credential, which has an ID_Pass, so only the connection
    // answers differ from the start.
    std::vector<std::string> answers(6, "");
    answers.insert(answers.end(), c.lines.begin(), c.lines.end());
    const ProcessResult result =
        RunProgram(PELLIX_SETTING_PROGRAM, {"--text"}, PipeInput(answers), NoDisplay(folder));
    EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
    // Both runs began from the same bytes, so their files must be equal.
    EXPECT_EQ(ReadBytes(path), ReadBytes(windowPath));
  }
}

TEST(TextMode, RefusedConnectionAnswerWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* error;
  };
  // Errors name the question but say the answer is not shown. In bad proxy, port, API and CA file
  // are kept and gw:3128 reaches the proxy question; in bad route, 3 picks the third API and route
  // follows the URL.
  const Case cases[] = {
      {"bad URL",
       {"", "3", "ftp://x"},
       "API URL (answer not shown): the scheme must be http or https"},
      {"bad port", {"eighty"}, "Port (answer not shown): must be a number from 1 to 65535"},
      {"no such API", {"", "7"}, "API (answer not shown): answer 1, 2 or 3"},
      {"bad route",
       {"", "3", "", "sideways"},
       "Route (answer not shown): must be legacy, x-v2 or passthrough"},
      {"bad proxy",
       {"", "", "", "gw:3128"},
       "HTTP proxy (answer not shown): write it as http://host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = SettingsFileIn(folder);
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, kStarted);
    // Six answers of the kind accepted elsewhere in this file, so the refusal comes from the
    // connection lines appended after them.
    std::vector<std::string> answers = {"new", "", "", "", "user", "pw"};
    answers.insert(answers.end(), c.lines.begin(), c.lines.end());
    const ProcessResult result =
        RunProgram(PELLIX_SETTING_PROGRAM, {"--text"}, PipeInput(answers), NoDisplay(folder));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains(c.error)) << result.errors.toStdString();
    // A piped answer may be a secret that slid into the wrong question: never repeated.
    EXPECT_FALSE(result.errors.contains(QByteArray::fromStdString(c.lines.back())))
        << result.errors.toStdString();
    // A refusal after the six answers still writes nothing.
    EXPECT_EQ(ReadBytes(path), kStarted);
  }
}

// ---- Answers checked as they are given -------------------------------------

// On a terminal a refused answer is named and asked again; the run goes on
// and writes the answer that was accepted.
TEST(TextMode, TerminalAsksAgainAfterARefusedAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> prompts;  // after the password's two
    std::vector<std::string> typed;
    const char* error;
    const char* written;  // a line the file holds afterwards
  };
  // A prompt listed twice means the question was asked again. In API choice: Enter keeps the port,
  // 7 is refused, 1 is accepted and ROUTE=x-v2 is written.
  const Case cases[] = {
      {"port",
       {"Port:", "Port:", "API"},
       {"eighty", "8081"},
       "Port \"eighty\": must be a number from 1 to 65535: try again.",
       "PORT=8081"},
      {"API choice",
       {"Port:", "API", "API", "CA file:"},
       {"", "7", "1"},
       "API \"7\": answer 1, 2 or 3",
       "ROUTE=x-v2"},
      {"API URL",
       {"Port:", "API", "API URL:", "API URL:", "Route ("},
       {"", "3", "ftp://x", "https://a.example"},
       "API URL \"ftp://x\": the scheme must be http or https",
       "API_URL=https://a.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_TRUE(folder.Valid());
    const std::string path = SettingsFileIn(folder);
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, kStarted);
    std::vector<std::string> prompts = {
        "Consumer key:", "Consumer secret:", "Access Token:",   "Access Token Secret:",
        "Account :",     "Pass Word:",       "Pass Word again:"};
    prompts.insert(prompts.end(), c.prompts.begin(), c.prompts.end());
    // Empty key through token secret keep kStarted's values, and pw is typed twice for the
    // confirmation.
    std::vector<std::string> typed = {"", "", "", "", "user", "pw", "pw"};
    typed.insert(typed.end(), c.typed.begin(), c.typed.end());
    const TerminalRun run = RunOnTerminal(folder, prompts, typed);
    // Exit 0: a refused answer on a terminal does not end the run.
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_NE(run.screen.find(c.error), std::string::npos) << run.screen;
    // value_or turns a missing file into an empty string, so find reports npos instead of
    // throwing.
    EXPECT_NE(ReadBytes(path).value_or("").find(c.written), std::string::npos) << run.screen;
  }
}

TEST(TextMode, TerminalAsksThePasswordTwice) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  // pw-one and pw-two differ, so the password is asked again; pw-three typed twice is accepted and
  // gives the token for user:pw-three.
  const TerminalRun run = RunOnTerminal(
      folder,
      {"Consumer key:", "Consumer secret:", "Access Token:", "Access Token Secret:", "Account :",
       "Pass Word:", "Pass Word again:", "Pass Word:", "Pass Word again:", "Port:"},
      {"ck", "cs", "at", "ats", "user", "pw-one", "pw-two", "pw-three", "pw-three"});
  ASSERT_EQ(run.exitCode, 0) << run.screen;
  EXPECT_NE(run.screen.find("The two passwords differ"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Basic Auth Encodeing : " + OpenSslBase64("user:pw-three")),
            std::string::npos)
      << run.screen;
  // Every password here starts with "pw-", so this one search proves none of them was shown.
  EXPECT_EQ(run.screen.find("pw-"), std::string::npos) << run.screen;
}

// An empty account and password where no ID_Pass is stored would leave every
// client locked out without a word: refused, with what to do.
TEST(TextMode, EmptyCredentialOnAFreshFileIsRefused) {
  {
    SCOPED_TRACE("pipe");
    TempFolder folder;
    ASSERT_TRUE(folder.Valid());
    // Empty lines five and six on a fresh folder: there is no ID_Pass to keep.
    const ProcessResult result =
        RunProgram(PELLIX_SETTING_PROGRAM, {"--text"}, "ck\ncs\nat\nats\n\n\n", NoDisplay(folder));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains("give the account and password your client will send"))
        << result.errors.toStdString();
    EXPECT_FALSE(result.output.contains("ID_Pass kept")) << result.output.toStdString();
    // The refused run must not even create the file.
    EXPECT_FALSE(std::filesystem::exists(SettingsFileIn(folder)));
  }
  {
    SCOPED_TRACE("terminal");
    TempFolder folder;
    ASSERT_TRUE(folder.Valid());
    // On a terminal the refusal asks account and password again, so Account : and Pass Word: are
    // awaited twice and the run succeeds.
    const TerminalRun run = RunOnTerminal(
        folder,
        {"Consumer key:", "Consumer secret:", "Access Token:", "Access Token Secret:", "Account :",
         "Pass Word:", "Account :", "Pass Word:", "Pass Word again:", "Port:"},
        {"ck", "cs", "at", "ats", "", "", "user", "pw", "pw"});
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_NE(run.screen.find("holds no ID_Pass yet"), std::string::npos) << run.screen;
    // "ID_Pass kept" must never be claimed when there was none.
    EXPECT_EQ(run.screen.find("ID_Pass kept"), std::string::npos) << run.screen;
  }
}

// ---- KEY=VALUE lines and the positional form's summary ---------------------

TEST(TextMode, NamedLinesSetTheirKeysInAnyOrder) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = SettingsFileIn(folder);
  std::filesystem::create_directories(folder.path() / "oauth_pellix");
  WriteBytes(path, kStarted);
  // A # comment and a blank line are skipped, key letter case may vary (route), and Account with
  // Password together make ID_Pass.
  const ProcessResult result =
      RunProgram(PELLIX_SETTING_PROGRAM, {"--text"},
                 "# the keys to change\nPORT=8081\nPassword=pw-secret\n\nAccount=user\n"
                 "Consumer_secret=cs-secret\nroute=x-v2\nAPI_URL=https://api.x.com\n",
                 NoDisplay(folder));
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  EXPECT_EQ(result.output.toStdString(),
            "Basic Auth Encodeing : " + OpenSslBase64("user:pw-secret") + "\n");
  // The keys named are set; the others keep the file's values.
  const IniFile settings(path);
  EXPECT_EQ(settings.ReadString("USER", "Consumer_key", ""), "old");
  EXPECT_EQ(settings.ReadString("USER", "Consumer_secret", ""), "cs-secret");
  EXPECT_EQ(settings.ReadString("USER", "Access_Token", ""), "oldat");
  // ID_Pass holds the MD5 hex of the Base64 of account:password, the same Base64 the token line
  // prints.
  EXPECT_EQ(settings.ReadString("USER", "ID_Pass", ""),
            OpenSslMd5Hex(OpenSslBase64("user:pw-secret")));
  EXPECT_EQ(settings.ReadString("SYSTEM", "PORT", ""), "8081");
  EXPECT_EQ(settings.ReadString("SYSTEM", "ROUTE", ""), "x-v2");
  EXPECT_EQ(settings.ReadString("SYSTEM", "API_URL", ""), "https://api.x.com");
  // "secret" is part of both piped secret values, so its absence shows neither was echoed.
  EXPECT_FALSE(result.errors.contains("secret")) << result.errors.toStdString();
}

TEST(TextMode, RefusedNamedLineWritesNothing) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  // Once lines are KEY=VALUE, every line must be. PORT and port clash as one key, and ::1 and
  // 0:0::1 are one address written two ways. For s3cr3t= only the line number is given, since it
  // may be a secret.
  const Case cases[] = {
      {"unknown key", "PORT=8081\nPROT=1\n", "line 2 \"PROT\": not a KEY=VALUE line"},
      // A positional answer among named lines may be a secret: never shown.
      {"a line of the other form", "PORT=8081\ns3cr3t=\n", "line 2: not a KEY=VALUE line"},
      {"given twice", "PORT=8081\nport=8082\n", "line 2: PORT is given twice"},
      {"not a port", "Account=u\nPORT=eighty\n", "Port \"eighty\": must be a number"},
      {"bad value", "Access_Token= at\n", "Access Token begins or ends with a blank"},
      {"not an address", "LISTEN=localhost\n",
       "Who may connect \"localhost\": \"localhost\" is not an address such as 127.0.0.1"},
      {"an address twice", "LISTEN=::1,0:0::1\n", "\"0:0::1\" is named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = SettingsFileIn(folder);
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, kStarted);
    const ProcessResult result = RunProgram(PELLIX_SETTING_PROGRAM, {"--text"},
                                            QByteArray::fromStdString(c.input), NoDisplay(folder));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains(c.error)) << result.errors.toStdString();
    // Every refusal ends with this sentence, telling the user the file is untouched.
    EXPECT_TRUE(result.errors.contains("Nothing was written.")) << result.errors.toStdString();
    // Checked in every case, though only one case pipes s3cr3t.
    EXPECT_FALSE(result.errors.contains("s3cr3t")) << result.errors.toStdString();
    EXPECT_EQ(ReadBytes(path), kStarted);
  }
}

// Two token lines left out: each answer moves up a field. The summary shows
// where each went, without the secrets.
TEST(TextMode, PositionalAnswersAreListedAsWritten) {
  TempFolder folder;
  const std::string path = SettingsFileIn(folder);
  std::filesystem::create_directories(folder.path() / "oauth_pellix");
  WriteBytes(path, kStarted);
  // Two token lines are missing, so the six lines fill the fields in order: user becomes
  // Access_Token, pw-secret its secret, 8080 the account and 1 the password.
  const ProcessResult result =
      RunProgram(PELLIX_SETTING_PROGRAM, {"--text"}, "ck\ncs-secret\nuser\npw-secret\n8080\n1\n",
                 NoDisplay(folder));
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  const std::string errors = result.errors.toStdString();
  for (const char* line :
       {"  Consumer_key=ck\n", "  Consumer_secret: set\n", "  Access_Token=user\n",
        "  Access_Token_Secret: set\n", "  Account=8080\n", "  Password: set\n"}) {
    EXPECT_NE(errors.find(line), std::string::npos) << line << " in " << errors;
  }
  // No summary line may end with a secret value such as cs-secret or pw-secret.
  EXPECT_EQ(errors.find("secret\n"), std::string::npos) << errors;
  // With no running proxy, the summary tells the user to start it.
  EXPECT_NE(errors.find("Saved " + path + "; start the proxy to use it.\n"), std::string::npos)
      << errors;
}

TEST(TextMode, RefusedPositionalAnswerWritesNothing) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  // In the first case user2 answers Port and is refused unshown. In the second, six answers plus
  // port, API, CA file and proxy make ten questions, so the eleventh line x is one too many.
  const Case cases[] = {
      {"a port that is no number", "\n\n\n\nuser\npw\nuser2\n", "Port (answer not shown)"},
      {"more lines than questions", "\n\n\n\nuser\npw\n\n\n\n\nx\n",
       "1 more line(s) than questions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = SettingsFileIn(folder);
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(path, kStarted);
    const ProcessResult result = RunProgram(PELLIX_SETTING_PROGRAM, {"--text"},
                                            QByteArray::fromStdString(c.input), NoDisplay(folder));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains(c.error)) << result.errors.toStdString();
    // Checked in every case, though user2 is piped only in the first.
    EXPECT_FALSE(result.errors.contains("user2")) << result.errors.toStdString();
    EXPECT_EQ(ReadBytes(path), kStarted);
  }
}

// ---- Who may connect ----------------------------------------------------------

// The started file with LISTEN as given in its [SYSTEM]; nullptr: no LISTEN.
std::string WithListen(const char* listen) {
  std::string file = kStarted;
  if (listen != nullptr) {
    // 11 is the length of "PORT=8080\r\n", so LISTEN becomes the next [SYSTEM] line.
    file.insert(file.find("PORT=8080\r\n") + 11, "LISTEN=" + std::string(listen) + "\r\n");
  }
  return file;
}

// LISTEN from a pipe: a KEY=VALUE line sets it, checked as the proxy reads it;
// without one, and in the positional form, the file's stays, and a new file
// listens on this computer only.
TEST(TextMode, PipedInputSetsOrKeepsListen) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    std::string input;
    const char* listen;  // LISTEN afterwards; nullptr: absent
  };
  const std::string positional = "ck\ncs\nat\nats\nuser\npw\n";
  const Case cases[] = {
      {"new file, named lines", std::nullopt, "Account=user\nPassword=pw\n", "127.0.0.1,::1"},
      {"new file, positional", std::nullopt, positional, "127.0.0.1,::1"},
      {"new file, the local network", std::nullopt, "Account=user\nPassword=pw\nLISTEN=\n",
       nullptr},
      {"no LISTEN, named lines", WithListen(nullptr), "PORT=8081\n", nullptr},
      {"no LISTEN, positional", WithListen(nullptr), positional, nullptr},
      {"this computer only named", WithListen(nullptr), "LISTEN=::1, 127.0.0.1\n", "127.0.0.1,::1"},
      {"a LAN address named", WithListen(nullptr), "LISTEN=192.168.1.20,::1\n", "192.168.1.20,::1"},
      {"the local network named", WithListen("127.0.0.1,::1"), "listen=\n", nullptr},
      {"another value, named lines", WithListen("192.168.1.20"), "PORT=8081\n", "192.168.1.20"},
      {"another value, positional", WithListen("192.168.1.20"), positional, "192.168.1.20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_TRUE(folder.Valid());
    const std::string path = SettingsFileIn(folder);
    if (c.before) {
      std::filesystem::create_directories(folder.path() / "oauth_pellix");
      WriteBytes(path, *c.before);
    }
    const ProcessResult result = RunProgram(PELLIX_SETTING_PROGRAM, {"--text"},
                                            QByteArray::fromStdString(c.input), NoDisplay(folder));
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    // "<absent>" as the default tells a missing key apart from an empty one.
    EXPECT_EQ(IniFile(path).ReadString("SYSTEM", "LISTEN", "<absent>"),
              c.listen != nullptr ? c.listen : "<absent>");
    // Only a changed LISTEN is written: a kept one leaves its line as it was.
    if (c.before && c.listen != nullptr && c.before->find(c.listen) != std::string::npos) {
      // The kept value must still sit on its own CRLF-terminated line.
      EXPECT_NE(ReadBytes(path).value_or("").find("\r\nLISTEN=" + std::string(c.listen) + "\r\n"),
                std::string::npos);
    }
  }
}

// On a terminal a numbered choice, asked again when the answer is none of
// them; the file is the one the window writes for the same choice.
TEST(TextMode, TerminalAsksWhoMayConnect) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<std::string> prompts;  // from the listening question on
    std::vector<std::string> typed;
    const char* screenHas;
    // Answer n maps to CbListen index n-1, so "1" is 0 and "2" is 1.
    int windowChoice;  // CbListen's index in the window; -1: untouched
  };
  // A third choice appears only when the file holds some other value, and 3 keeps it; there 4 is
  // refused, and 9 where only two choices exist. The local network may also be given by name.
  const Case cases[] = {
      {"new file, Enter",
       std::nullopt,
       {"Who may connect (1 this computer only, 2 the local network): [this computer only]"},
       {""},
       "",
       -1},
      {"new file, the local network", std::nullopt, {"Who may connect"}, {"2"}, "", 1},
      {"no LISTEN, Enter", WithListen(nullptr), {"[the local network]"}, {""}, "", -1},
      {"no LISTEN, a wrong answer, then 1",
       WithListen(nullptr),
       {"Who may connect", "Who may connect"},
       {"9", "1"},
       "Who may connect \"9\": answer 1 or 2: try again.",
       0},
      {"loopback, the local network by name",
       WithListen("127.0.0.1,::1"),
       {"Who may connect"},
       {"the local network"},
       "",
       1},
      {"another value offered third and kept",
       WithListen("192.168.1.20"),
       {"3 as the file says: 192.168.1.20): [as the file says: 192.168.1.20]"},
       {"3"},
       "",
       -1},
      {"another value, this computer chosen",
       WithListen("192.168.1.20"),
       {"Who may connect", "Who may connect"},
       {"4", "1"},
       "answer 1, 2 or 3: try again.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_TRUE(folder.Valid());
    const std::string path = SettingsFileIn(folder);
    if (c.before) {
      std::filesystem::create_directories(folder.path() / "oauth_pellix");
      WriteBytes(path, *c.before);
    }
    // The six answers, the port kept (8080 offered on a new file), the rest Enter.
    const std::vector<std::string> six = {"ck", "cs", "at", "ats", "user", "pw"};
    std::vector<std::string> prompts = {
        "Consumer key:", "Consumer secret:", "Access Token:",    "Access Token Secret:",
        "Account :",     "Pass Word:",       "Pass Word again:", "Port:",
        "API",           "CA file:",         "HTTP proxy:"};
    prompts.insert(prompts.end(), c.prompts.begin(), c.prompts.end());
    std::vector<std::string> typed = six;
    // pw confirms the password, 8080 answers the port, and three Enters keep API, CA file and
    // proxy before the listen answers.
    typed.insert(typed.end(), {"pw", "8080", "", "", ""});
    typed.insert(typed.end(), c.typed.begin(), c.typed.end());
    const TerminalRun run = RunOnTerminal(folder, prompts, typed);
    ASSERT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_NE(run.screen.find(c.screenHas), std::string::npos) << run.screen;

    // The window, started on the same file, given the same values and choice.
    TempFolder windowFolder;
    const std::string windowPath = windowFolder / "mornel_pellix.ini";
    if (c.before) WriteBytes(windowPath, *c.before);
    {
      TForm1 window(windowPath,
                    [](const QString& message) { ADD_FAILURE() << message.toStdString(); });
      const char* names[] = {"EdCKey",        "EdCKeySecret", "EdToken",
                             "EdTokenSecret", "EdAcc",        "EdPass"};
      for (std::size_t i = 0; i < six.size(); ++i) {
        window.findChild<QLineEdit*>(names[i])->setText(QString::fromStdString(six[i]));
      }
      // The terminal typed 8080 even on a new file, so the window gets it explicitly.
      window.EdPort->setText("8080");
      // -1 leaves the combo at whatever the window chose from the file.
      if (c.windowChoice >= 0) window.CbListen->setCurrentIndex(c.windowChoice);
      window.Button1->click();
    }
    // The screen is attached so a mismatch shows which choice the terminal made.
    EXPECT_EQ(ReadBytes(path), ReadBytes(windowPath)) << run.screen;
  }
}

// ---- A save applies --------------------------------------------------------

// A process named oauth_pellix of this user, named in the pid file of the
// settings at path under XDG_RUNTIME_DIR=folder, as a running proxy is.
std::unique_ptr<test::NamedProcess> RunningProxyFor(const TempFolder& folder,
                                                    const std::string& path) {
  // A process named oauth_pellix is started in the folder; a Pid of 0 is returned as is so the
  // caller's ASSERT reports it.
  auto proxy = std::make_unique<test::NamedProcess>(folder.path(), "oauth_pellix");
  if (proxy->Pid() == 0) return proxy;
  // PidFilePath is computed under XDG_RUNTIME_DIR=folder only for this scope; the program gets the
  // same value through its environment.
  const test::ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().c_str());
  std::filesystem::create_directories(std::filesystem::path(PidFilePath(path)).parent_path());
  // The pid file holds the process id and a newline.
  WriteBytes(PidFilePath(path), std::to_string(proxy->Pid()) + "\n");
  return proxy;
}

// With an oauth_pellix of this user named in the pid file for these
// settings, a save sends it SIGHUP and says so.
TEST(TextMode, SaveReloadsTheRunningProxy) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = SettingsFileIn(folder);
  std::filesystem::create_directories(folder.path() / "oauth_pellix");
  WriteBytes(path, kStarted);
  QProcessEnvironment environment = NoDisplay(folder);
  // The program must see the same runtime folder to find the pid file.
  environment.insert("XDG_RUNTIME_DIR", folder.Path());
  const std::unique_ptr<test::NamedProcess> proxy = RunningProxyFor(folder, path);
  ASSERT_NE(proxy->Pid(), 0);
  const ProcessResult result =
      RunProgram(PELLIX_SETTING_PROGRAM, {"--text"}, "PORT=8081\n", environment);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  EXPECT_TRUE(result.errors.contains(
      QByteArray::fromStdString("Saved " + path + "; the running proxy reloaded it.\n")))
      << result.errors.toStdString();
  // The process must have ended by SIGHUP, the reload signal the help text names.
  EXPECT_EQ(proxy->End(), SIGHUP);
}

// ---- A normal user's port ---------------------------------------------------

// Run as a normal user: as nobody when the test runs as root.
struct NormalUser {
  std::string program;
  std::vector<std::string> arguments;
};
NormalUser AsNormalUser(const TempFolder& folder) {
  // A non-root run already is a normal user.
  if (::geteuid() != 0) return {PELLIX_SETTING_PROGRAM, {"--text"}};
  // nobody must reach the settings folder.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  // setpriv drops to nobody and nogroup and clears supplementary groups before starting the
  // program.
  return {
      "/usr/bin/setpriv",
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", PELLIX_SETTING_PROGRAM, "--text"}};
}

// Port 80 cannot be listened on by a normal user: with no port stored the
// terminal offers 8080, and a port below 1024 is answered with what to do.
TEST(TextMode, ANormalUserIsOffered8080AndToldTheFix) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const NormalUser user = AsNormalUser(folder);
  const std::string path = SettingsFileIn(folder);
  // No PORT is stored, so the terminal must offer 8080 as the default.
  const std::string started = "[USER]\r\nConsumer_key=old\r\nID_Pass=0123\r\n";
  std::filesystem::create_directories(folder.path() / "oauth_pellix");
  std::filesystem::permissions(folder.path() / "oauth_pellix", std::filesystem::perms::all);
  WriteBytes(path, started);
  std::filesystem::permissions(path, std::filesystem::perms::all);
  {
    SCOPED_TRACE("terminal, Enter at the port");
    // Seven Enters: six fields kept, with no confirmation for an empty password, then the port
    // default; the API prompt is the last awaited.
    const TerminalRun run = test::RunOnTerminal(
        user.program, user.arguments, NoDisplay(folder),
        {"Consumer key:", "Consumer secret:", "Access Token:", "Access Token Secret:", "Account :",
         "Pass Word:", "Port: [8080]", "API"},
        {"", "", "", "", "", "", ""});
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_NE(ReadBytes(path).value_or("").find("PORT=8080"), std::string::npos) << run.screen;
  }
  {
    SCOPED_TRACE("pipe, port 80");
    QStringList arguments;
    for (const std::string& argument : user.arguments)
      arguments << QString::fromStdString(argument);
    const ProcessResult result =
        RunProgram(QString::fromStdString(user.program), arguments, "PORT=80\n", NoDisplay(folder));
    // PORT=80 is written with a warning and exit 0, not refused.
    EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_TRUE(result.errors.contains(
        "Port 80 below 1024: needs root or CAP_NET_BIND_SERVICE: set PORT above 1023 "
        "(pellixsetting, or PORT=8080 in [SYSTEM])"))
        << result.errors.toStdString();
  }
}

// ---- Accounts ----------------------------------------------------------------

// [USER], a named account with its own consumer keys, [SYSTEM] between, and
// an account written in another letter case and without tokens.
const std::string kAccounts =
    "; accounts\r\n[USER]\r\nConsumer_key=ck-user\r\nConsumer_secret=cs-user\r\n"
    "Access_Token=at-user\r\nAccess_Token_Secret=ats-user\r\nID_Pass=digest-user\r\n\r\n"
    "[USER:work]\r\nConsumer_key=ck-work\r\nAccess_Token=at-work\r\n"
    "Access_Token_Secret=ats-work\r\nID_Pass=digest-work\r\n\r\n"
    "; the connection\r\n[SYSTEM]\r\nPORT=8080\r\n"
    "[user:Home]\r\nAccess_Token=at-home\r\nID_Pass=digest-home\r\n";

// Seeds the file only when one is given, then runs the program with these arguments and this piped
// input.
ProcessResult RunOn(const TempFolder& folder, const std::optional<std::string>& file,
                    const QStringList& arguments, const QByteArray& input = {}) {
  if (file) {
    std::filesystem::create_directories(folder.path() / "oauth_pellix");
    WriteBytes(SettingsFileIn(folder), *file);
  }
  return RunProgram(PELLIX_SETTING_PROGRAM, arguments, input, NoDisplay(folder));
}

TEST(Accounts, ListTellsWhatEachAccountHoldsAndNoSecret) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result = RunOn(folder, kAccounts, {"--list"});
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // tokens needs both access token fields: Home has only Access_Token, so "no"; work lacks a
  // consumer secret yet shows "yes". Section names print in upper case.
  EXPECT_EQ(result.output.toStdString(),
            "[USER]       tokens: yes  ID_Pass: yes\n"
            "[USER:work]  tokens: yes  ID_Pass: yes\n"
            "[USER:Home]  tokens: no   ID_Pass: yes\n");
  // ck- and at- catch the non-secret values too: --list prints no value at all.
  for (const char* secret : {"cs-user", "ats-user", "ats-work", "digest", "ck-", "at-"}) {
    EXPECT_FALSE(result.output.contains(secret)) << secret;
    EXPECT_FALSE(result.errors.contains(secret)) << secret;
  }
}

TEST(Accounts, ListWithoutAFileSaysHowToWriteIt) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result = RunOn(folder, std::nullopt, {"--list"});
  // Without a file, --list fails with exit 1 and a hint on stderr.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.output.isEmpty());
  EXPECT_TRUE(result.errors.contains("; run pellixsetting (or pellixsetting --text) to write it"))
      << result.errors.toStdString();
}

struct RemoveCase {
  const char* name;
  const char* account;
  std::string after;
};

class RemoveTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveTest, TakesTheSectionAndKeepsEveryOtherByte) {
  const RemoveCase& c = GetParam();
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result = RunOn(folder, kAccounts, {"--remove", c.account});
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  EXPECT_EQ(ReadBytes(SettingsFileIn(folder)), c.after);
  // The confirmation names the section in upper case, whatever case the file used.
  EXPECT_TRUE(result.output.contains("Removed [USER:")) << result.output.toStdString();
}

// Only the header and key lines go: for work, the blank lines before and after it both stay. HOME
// matches [user:Home] regardless of case and drops it to the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Accounts, RemoveTest,
    ::testing::Values(
        // The blank and comment lines leading into [SYSTEM] stay with it.
        RemoveCase{"BetweenSections", "work",
                   "; accounts\r\n[USER]\r\nConsumer_key=ck-user\r\nConsumer_secret=cs-user\r\n"
                   "Access_Token=at-user\r\nAccess_Token_Secret=ats-user\r\n"
                   "ID_Pass=digest-user\r\n\r\n\r\n"
                   "; the connection\r\n[SYSTEM]\r\nPORT=8080\r\n"
                   "[user:Home]\r\nAccess_Token=at-home\r\nID_Pass=digest-home\r\n"},
        RemoveCase{"LastInAnyLetterCase", "HOME",
                   "; accounts\r\n[USER]\r\nConsumer_key=ck-user\r\nConsumer_secret=cs-user\r\n"
                   "Access_Token=at-user\r\nAccess_Token_Secret=ats-user\r\n"
                   "ID_Pass=digest-user\r\n\r\n"
                   "[USER:work]\r\nConsumer_key=ck-work\r\nAccess_Token=at-work\r\n"
                   "Access_Token_Secret=ats-work\r\nID_Pass=digest-work\r\n\r\n"
                   "; the connection\r\n[SYSTEM]\r\nPORT=8080\r\n"}),
    test::CaseName());

struct RefusedRemoveCase {
  const char* name;
  const char* account;
  int exitCode;
  const char* stderrHas;
};

class RefusedRemoveTest : public ::testing::TestWithParam<RefusedRemoveCase> {};

TEST_P(RefusedRemoveTest, LeavesTheFileAsItWas) {
  const RefusedRemoveCase& c = GetParam();
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result = RunOn(folder, kAccounts, {"--remove", c.account});
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_TRUE(result.errors.contains(c.stderrHas)) << result.errors.toStdString();
  EXPECT_EQ(ReadBytes(SettingsFileIn(folder)), kAccounts);
}

// USER and [USER] both name the default; a bad name exits 2, as in the option tests, and a refused
// removal exits 1.
INSTANTIATE_TEST_SUITE_P(
    Accounts, RefusedRemoveTest,
    ::testing::Values(RefusedRemoveCase{"DefaultByName", "USER", 1,
                                        "[USER] is the default account and cannot be removed"},
                      RefusedRemoveCase{"DefaultBySection", "[USER]", 1,
                                        "[USER] is the default account and cannot be removed"},
                      RefusedRemoveCase{"Unknown", "play", 1, "no account play in "},
                      RefusedRemoveCase{"UnknownNamesThoseThatExist", "play", 1,
                                        "the accounts are [USER], [USER:work], [USER:Home]"},
                      RefusedRemoveCase{"BadName", "wo rk", 2, "an account name is"}),
    test::CaseName());

TEST(Accounts, RemoveReloadsTheRunningProxy) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = SettingsFileIn(folder);
  std::filesystem::create_directories(folder.path() / "oauth_pellix");
  WriteBytes(path, kAccounts);
  QProcessEnvironment environment = NoDisplay(folder);
  environment.insert("XDG_RUNTIME_DIR", folder.Path());
  const std::unique_ptr<test::NamedProcess> proxy = RunningProxyFor(folder, path);
  ASSERT_NE(proxy->Pid(), 0);
  const ProcessResult result =
      RunProgram(PELLIX_SETTING_PROGRAM, {"--remove", "work"}, {}, environment);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // After --remove the reload note is on stdout, while text mode's note goes to stderr.
  EXPECT_TRUE(result.output.contains("the running proxy reloaded it"))
      << result.output.toStdString();
  EXPECT_EQ(proxy->End(), SIGHUP);
}

// A new account is appended whole; every byte before it stays, [USER]'s
// values included. Consumer fields left empty keep it on [USER]'s.
TEST(Accounts, TextModeWritesOnlyTheNamedAccount) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result =
      RunOn(folder, kAccounts, {"--text", "--account", "play"},
            "Access_Token=at-play\nAccess_Token_Secret=ats-play\nAccount=me\nPassword=pw\n");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // The section is appended right after the last byte with no blank line, and ID_Pass is the MD5
  // hex of the Base64 of "me:pw".
  EXPECT_EQ(ReadBytes(SettingsFileIn(folder)),
            kAccounts +
                "[USER:play]\r\n"
                "Access_Token=at-play\r\nAccess_Token_Secret=ats-play\r\nID_Pass=" +
                OpenSslMd5Hex(OpenSslBase64("me:pw")) + "\r\n");
}

// An existing account is edited in place, its letter case as written.
TEST(Accounts, TextModeEditsTheNamedAccountInPlace) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const ProcessResult result =
      RunOn(folder, kAccounts, {"--text", "--account", "work"}, "Access_Token=at-new\n");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  std::string expected = kAccounts;
  // 20 is the length of "Access_Token=at-work", so only that text is swapped and [USER]'s
  // Access_Token=at-user stays.
  expected.replace(expected.find("Access_Token=at-work"), 20, "Access_Token=at-new");
  EXPECT_EQ(ReadBytes(SettingsFileIn(folder)), expected);
}

}  // namespace
}  // namespace pellix::setting
