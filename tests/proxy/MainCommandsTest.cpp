// oauth_pellix --authorize and --check, run without a display against the
// fake API server, which judges every signature with python3-oauthlib's own
// endpoints: the PIN through a pipe and on a pseudo-terminal, the tokens in
// the settings file, each refusal with its words and exit code, and no
// secret in any output, TRACE=1 included.

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "tests/proxy/ProxyProgram.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/NamedCases.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestPki.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

// The fake server issues these; the settings hold the first two.
constexpr const char* kSecrets[] = {"cs-Zq81Secret", "ts-Wp47Secret", "pellix-fake-request-secret",
                                    "pellix-fake-access-secret"};

// Builds the [USER] section with the consumer key, consumer secret and access token the fake
// server expects. The token secret defaults to the one that server knows, so passing any other
// value makes every signed request fail (the Refused cases of CheckTest).
QByteArray UserSection(const QByteArray& tokenSecret = "ts-Wp47Secret") {
  return "[USER]\nConsumer_key=ck-pellix\nConsumer_secret=cs-Zq81Secret\n"
         "Access_Token=at-pellix\nAccess_Token_Secret=" +
         tokenSecret + "\n";
}

// Adds to ProxyProgramTest a fake API server, its URL and the exit code of the last run. StartApi
// must come before any settings that name the API, since the port is known only once the server
// listens.
class CommandsTest : public ProxyProgramTest {
 protected:
  // The fake API, judging by the settings' keys; the settings then point the
  // proxy at it with system's lines.
  void StartApi(const QStringList& serverOptions = {}, const QByteArray& scheme = "http") {
    // The fake server judges signatures by the keys in the settings file, so [USER] is written
    // before it starts. Callers then rewrite the file with a [SYSTEM] section that names the URL.
    ASSERT_NO_FATAL_FAILURE(WriteSettings(UserSection()));
    // emplace destroys a server already held, so only one fake API runs per test.
    api_.emplace(SettingsPath(), serverOptions);
    ASSERT_TRUE(api_->WaitListening());
    apiUrl_ = scheme + "://127.0.0.1:" + QByteArray::number(api_->Port());
  }

  // Runs the command to its end, with input on its stdin.
  void Run(const char* option, const QByteArray& input = {}) {
    RunWith({QString::fromLatin1(option)}, input);
  }
  // Runs the program with the given arguments, sends the input and waits for it to end.
  void RunWith(const QStringList& arguments, const QByteArray& input = {}) {
    // Clears what the last run captured, so each check reads only this run's output.
    output_.clear();
    errors_.clear();
    finished_ = false;
    ProgramStart start;
    start.arguments = arguments;
    start.unitEnvironment = false;
    ASSERT_NO_FATAL_FAILURE(StartProgram(start));
    // Writing the input and then closing the channel gives the program an end of input after it.
    // For NoPin, the empty input is an immediate end.
    proxy_.write(input);
    proxy_.closeWriteChannel();
    ASSERT_TRUE(WaitFinished());
    // A crash or kill maps to -1, which no case expects, so it fails the test instead of passing
    // as some exit code.
    exitCode_ = proxy_.exitStatus() == QProcess::NormalExit ? proxy_.exitCode() : -1;
  }

  QByteArray Settings() {
    QFile file(SettingsPath());
    // An absent or unreadable file reads as empty, so comparing it with expected bytes fails
    // instead of aborting.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Fails for each of the four issued secrets found in the text and prints the whole text, so a
  // leak on any path is caught.
  void ExpectNoSecret(const QByteArray& shown) {
    for (const char* secret : kSecrets) {
      EXPECT_FALSE(shown.contains(secret)) << "a secret shown:\n" << shown.toStdString();
    }
  }

  // Empty until StartApi or a test emplaces it; CommandStartTest never starts a server.
  std::optional<test::FakeApiServerProcess> api_;
  QByteArray apiUrl_;
  int exitCode_ = -1;
};

// ---- --authorize

struct AuthorizeCase {
  const char* name;
  QStringList serverOptions;
  QByteArray input;  // what reaches stdin
  // Sets TRACE in [SYSTEM] and must match whether "base string: " shows on stderr.
  bool trace;
  int exitCode;
  const char* said;  // on stdout when it succeeds, on stderr otherwise
};

class AuthorizeTest : public CommandsTest, public testing::WithParamInterface<AuthorizeCase> {};

TEST_P(AuthorizeTest, WritesTheTokensOnlyWhenTheApiGrantsThem) {
  const AuthorizeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartApi(c.serverOptions));
  // The trailing comment line checks that lines the program does not rewrite survive byte for
  // byte.
  const QByteArray before = UserSection() + "[SYSTEM]\nAPI_URL=" + apiUrl_ +
                            "\nTRACE=" + (c.trace ? "1" : "0") + "\n; kept as it is\n";
  ASSERT_NO_FATAL_FAILURE(WriteSettings(before));
  // The file is made owner-only before the run, so the check after a success shows that rewriting
  // it kept that mode.
  const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
  ASSERT_TRUE(QFile::setPermissions(SettingsPath(), ownerOnly));

  ASSERT_NO_FATAL_FAILURE(Run("--authorize", c.input));
  EXPECT_EQ(exitCode_, c.exitCode) << errors_.toStdString();
  if (c.exitCode == 0) {
    EXPECT_TRUE(output_.contains(c.said)) << output_.toStdString();
    QByteArray after = before;
    // The expected file is the old bytes with only the access token and its secret swapped for
    // those the fake server issues.
    after.replace("Access_Token=at-pellix",
                  "Access_Token=1580000000000000042-pellixFakeAccessToken");
    after.replace("Access_Token_Secret=ts-Wp47Secret",
                  "Access_Token_Secret=pellix-fake-access-secret");
    EXPECT_EQ(Settings(), after) << "only the two tokens change";
    // Replaced whole, and no more readable than it was.
    EXPECT_EQ(QFile(SettingsPath()).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              ownerOnly);
  } else {
    // On a refusal the words go to stderr, and the settings file must be byte for byte as it was.
    EXPECT_TRUE(errors_.contains(c.said)) << errors_.toStdString();
    EXPECT_EQ(Settings(), before) << "nothing is written";
  }
  // The page to open comes first, whatever follows.
  if (!c.serverOptions.contains(QStringLiteral("--no-callback-confirmed"))) {
    // With --no-callback-confirmed this check is skipped, so that case does not require the
    // authorize page to be printed.
    EXPECT_TRUE(
        output_.contains(apiUrl_ + "/oauth/authorize?oauth_token=pellix-fake-request-token"))
        << output_.toStdString();
  }
  // The traced base string must appear exactly when TRACE=1, whether the run succeeds or fails.
  EXPECT_EQ(errors_.contains("base string: "), c.trace) << errors_.toStdString();
  // Searches both streams together, so a secret on either one fails the test.
  ExpectNoSecret(output_ + errors_);
}

// RightPinTraced pads the PIN with blanks and still succeeds, while PinWithABlank, which has a
// blank inside the PIN, is refused. WrongPin runs traced, so the trace check also covers a refused
// exchange.
INSTANTIATE_TEST_SUITE_P(
    Pipe, AuthorizeTest,
    testing::Values(
        AuthorizeCase{"RightPin", {}, "1234567\n", false, 0, "Authorized @pellix_second"},
        AuthorizeCase{"RightPinTraced", {}, " 1234567 \n", true, 0, "Authorized @pellix_second"},
        AuthorizeCase{
            "WrongPin", {}, "7654321\n", true, 1, "the PIN was refused (HTTP 401 Unauthorized: "},
        AuthorizeCase{"NoPin", {}, "", false, 1, "no PIN given"},
        AuthorizeCase{"PinWithABlank", {}, "123 4567\n", false, 1, "the PIN holds a blank"},
        AuthorizeCase{"CallbackNotConfirmed",
                      {QStringLiteral("--no-callback-confirmed")},
                      "1234567\n",
                      true,
                      1,
                      "lacks oauth_callback_confirmed=true"}),
    test::CaseName());

TEST_F(CommandsTest, AuthorizeAsksForThePinOnATerminal) {
  ASSERT_NO_FATAL_FAILURE(StartApi());
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(UserSection() + "[SYSTEM]\nAPI_URL=" + apiUrl_ + "\nTRACE=1\n"));
  // Removing every display variable leaves the program no window to open, so it must ask on the
  // terminal.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(QString::fromLatin1(name));
  }
  // Points the program at the test's configuration directory, where WriteSettings put the file.
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.Path());
  // On a pseudo-terminal the program sees its input as typed: the run waits for the "PIN: " prompt
  // and then answers with the PIN.
  const test::TerminalRun run = test::RunOnTerminal(PELLIX_PROXY_PROGRAM, {"--authorize"},
                                                    environment, {"PIN: "}, {"1234567"});
  EXPECT_EQ(run.exitCode, 0) << run.screen;
  EXPECT_NE(run.screen.find("Authorized @pellix_second"), std::string::npos) << run.screen;
  EXPECT_TRUE(Settings().contains("Access_Token_Secret=pellix-fake-access-secret\n"));
  // The screen holds all that the terminal showed, traced lines included since TRACE=1.
  ExpectNoSecret(QByteArray::fromStdString(run.screen));
}

// A mistyped PIN, then the right one at once: each run signs with nonces of
// its own, or the API would take the second run's first request for a replay
// of the first run's (RFC 5849 section 3.3).
TEST_F(CommandsTest, AuthorizeAgainRightAfterAWrongPin) {
  ASSERT_NO_FATAL_FAILURE(StartApi());
  ASSERT_NO_FATAL_FAILURE(WriteSettings(UserSection() + "[SYSTEM]\nAPI_URL=" + apiUrl_ + "\n"));
  // The first run fails with exit 1 and leaves the request tokens it used behind at the server.
  ASSERT_NO_FATAL_FAILURE(Run("--authorize", "7654321\n"));
  EXPECT_EQ(exitCode_, 1);
  output_.clear();
  errors_.clear();
  finished_ = false;
  // A fresh process with the right PIN must succeed, which it can only do if its nonces differ
  // from those of the first run.
  ASSERT_NO_FATAL_FAILURE(Run("--authorize", "1234567\n"));
  EXPECT_EQ(exitCode_, 0) << errors_.toStdString();
  EXPECT_TRUE(Settings().contains("Access_Token_Secret=pellix-fake-access-secret\n"));
}

// ---- --check

struct CheckCase {
  const char* name;
  QByteArray system;  // [SYSTEM] lines; API_URL= is added, %1 is the API's URL
  // Any value other than the server's secret makes the signature fail with a 401.
  QByteArray tokenSecret;
  QStringList serverOptions;
  int exitCode;
  std::vector<const char*> said;  // on stdout when it succeeds, on stderr otherwise
};

class CheckTest : public CommandsTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTest, SaysWhoseKeysTheseAre) {
  const CheckCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartApi(c.serverOptions));
  QByteArray system = c.system;
  // Lets a case's [SYSTEM] lines, such as CHECK_URL, name the fake API's runtime URL.
  system.replace("%1", apiUrl_);
  // TRACE=1 in every case, so ExpectNoSecret also covers the traced base strings.
  ASSERT_NO_FATAL_FAILURE(WriteSettings(UserSection(c.tokenSecret) +
                                        "[SYSTEM]\nAPI_URL=" + apiUrl_ + "\nTRACE=1\n" + system));

  ASSERT_NO_FATAL_FAILURE(Run("--check"));
  EXPECT_EQ(exitCode_, c.exitCode) << errors_.toStdString();
  // The expected words are looked for on stdout on success and on stderr on failure.
  const QByteArray& shown = c.exitCode == 0 ? output_ : errors_;
  for (const char* text : c.said) {
    QByteArray expected(text);
    expected.replace("%1", apiUrl_);
    EXPECT_TRUE(shown.contains(expected)) << "no \"" << expected.toStdString() << "\" in\n"
                                          << shown.toStdString();
  }
  ExpectNoSecret(output_ + errors_);
}

constexpr const char* kUsualCauses =
    "The usual causes of a 401: a wrong key or secret (Consumer_key, Consumer_secret, "
    "Access_Token, Access_Token_Secret), this machine's clock far off";

// PassthroughWithoutCheckUrl fails before any request because passthrough has no check request of
// its own. HtmlErrorPage has the server refuse with 503, and the expected text shows the page's
// start with its line breaks turned into blanks.
INSTANTIATE_TEST_SUITE_P(
    Routes, CheckTest,
    testing::Values(
        CheckCase{"XV2",
                  "ROUTE=x-v2\n",
                  "ts-Wp47Secret",
                  {},
                  0,
                  {"OK: signed in as @pellix_second (API %1)\n"}},
        CheckCase{"Legacy",
                  "ROUTE=legacy\n",
                  "ts-Wp47Secret",
                  {},
                  0,
                  {"OK: signed in as @pellix_second (API %1)\n"}},
        CheckCase{"PassthroughWithCheckUrl",
                  "ROUTE=passthrough\nCHECK_URL=%1/1.1/account/verify_credentials.json\n",
                  "ts-Wp47Secret",
                  {},
                  0,
                  {"OK: signed in as @pellix_second (API %1)\n"}},
        CheckCase{"PassthroughWithoutCheckUrl",
                  "ROUTE=passthrough\n",
                  "ts-Wp47Secret",
                  {},
                  1,
                  {"--check: ROUTE passthrough has no request of its own", "set CHECK_URL"}},
        CheckCase{"XV2Refused",
                  "ROUTE=x-v2\n",
                  "wrong-token-secret",
                  {},
                  1,
                  {"--check: refused: HTTP 401 Unauthorized: Unauthorized\n", kUsualCauses}},
        CheckCase{"LegacyRefused",
                  "ROUTE=legacy\n",
                  "wrong-token-secret",
                  {},
                  1,
                  {"--check: refused: HTTP 401 Unauthorized: Could not authenticate you.\n",
                   kUsualCauses}},
        CheckCase{
            "HtmlErrorPage",
            "ROUTE=x-v2\n",
            "ts-Wp47Secret",
            {QStringLiteral("--refuse"), QStringLiteral("503")},
            1,
            {"--check: refused: HTTP 503 Service Unavailable: <!DOCTYPE html> <html><head>"}}),
    test::CaseName());

TEST_F(CommandsTest, CheckTracesTheBaseString) {
  ASSERT_NO_FATAL_FAILURE(StartApi());
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(UserSection() + "[SYSTEM]\nROUTE=x-v2\nTRACE=1\nAPI_URL=" + apiUrl_ + "\n"));
  ASSERT_NO_FATAL_FAILURE(Run("--check"));
  EXPECT_EQ(exitCode_, 0) << errors_.toStdString();
  // The base string starts with the method and the percent-encoded URL of the loopback API; its
  // port follows and varies between runs.
  EXPECT_TRUE(errors_.contains("base string: GET&http%3A%2F%2F127.0.0.1%3A"))
      << errors_.toStdString();
  ExpectNoSecret(output_ + errors_);
}

// An API whose certificate no trusted CA signed: the connection fails as a
// forward's would, and the CA file makes it pass.
TEST_F(CommandsTest, CheckOverTlsUsesTheProxysTrust) {
  test::TestPki pki;
  ASSERT_TRUE(pki.MakeCa() && pki.MakeServer(QStringLiteral("api"), QStringLiteral("IP:127.0.0.1")))
      << pki.Errors();
  ASSERT_NO_FATAL_FAILURE(StartApi(pki.ServerArguments(QStringLiteral("api")), "https"));
  // No CA_FILE at first, so the TLS handshake must fail.
  const QByteArray system = "[SYSTEM]\nROUTE=x-v2\nAPI_URL=" + apiUrl_ + "\n";
  ASSERT_NO_FATAL_FAILURE(WriteSettings(UserSection() + system));

  ASSERT_NO_FATAL_FAILURE(Run("--check"));
  EXPECT_EQ(exitCode_, 1);
  // With ROUTE=x-v2 the failing request is /2/users/me, and the message names its full URL.
  EXPECT_TRUE(errors_.contains("--check: " + apiUrl_ + "/2/users/me: ")) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("(TLS: ")) << errors_.toStdString();
  EXPECT_TRUE(output_.isEmpty()) << output_.toStdString();

  // The same settings plus CA_FILE, which is the only change between the failing and the passing
  // run.
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(UserSection() + system + "CA_FILE=" + pki.CaFile().toUtf8() + "\n"));
  output_.clear();
  errors_.clear();
  finished_ = false;
  ASSERT_NO_FATAL_FAILURE(Run("--check"));
  EXPECT_EQ(exitCode_, 0) << errors_.toStdString();
  EXPECT_TRUE(output_.startsWith("OK: signed in as @pellix_second")) << output_.toStdString();
}

struct RefusedStart {
  const char* name;
  const char* option;
  // With empty settings nothing is written here.
  QByteArray settings;  // empty: no settings file
  const char* said;
};

class CommandStartTest : public CommandsTest, public testing::WithParamInterface<RefusedStart> {};

// Settings the commands cannot use: exit 1 with what to do next, before any request.
TEST_P(CommandStartTest, SaysWhatToDoNext) {
  const RefusedStart& c = GetParam();
  if (!c.settings.isEmpty()) {
    ASSERT_NO_FATAL_FAILURE(WriteSettings(c.settings));
  }
  // No API is started, because every refusal must come before any request.
  ASSERT_NO_FATAL_FAILURE(Run(c.option));
  EXPECT_EQ(exitCode_, 1);
  EXPECT_TRUE(errors_.contains(c.said)) << errors_.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CommandStartTest,
    testing::Values(
        RefusedStart{"NoFile", "--check", "", "run pellixsetting to write it"},
        RefusedStart{"NoConsumerKey", "--authorize", "[USER]\nAccess_Token=a\n",
                     "no consumer key and secret; run pellixsetting"},
        RefusedStart{"NoAccessToken", "--check", "[USER]\nConsumer_key=k\nConsumer_secret=s\n",
                     "oauth_pellix --authorize to get one"},
        RefusedStart{"BadUrl", "--authorize",
                     UserSection() + "[SYSTEM]\nREQUEST_TOKEN_URL=ftp://example.com/x\n",
                     "REQUEST_TOKEN_URL \"ftp://example.com/x\": write it as http(s)://"}),
    test::CaseName());

// ---- Several accounts

// The PIN flow for a new account appends its section; every byte before it
// stays, [USER]'s tokens and another account's included.
TEST_F(CommandsTest, AuthorizeAnAccountWritesItsSectionAlone) {
  ASSERT_NO_FATAL_FAILURE(StartApi());
  // The [USER:home] section with its comment line must come through untouched.
  const QByteArray before = UserSection() + "[SYSTEM]\nAPI_URL=" + apiUrl_ +
                            "\n[USER:home]\nID_Pass=h\nAccess_Token=at-home\n; kept\n";
  ASSERT_NO_FATAL_FAILURE(WriteSettings(before));
  ASSERT_NO_FATAL_FAILURE(RunWith({"--authorize", "--account", "work"}, "1234567\n"));
  EXPECT_EQ(exitCode_, 0) << errors_.toStdString();
  EXPECT_TRUE(output_.contains("written to [USER:work] of ")) << output_.toStdString();
  EXPECT_TRUE(output_.contains("[USER:work] needs an ID_Pass")) << output_.toStdString();
  // The new section is appended after every earlier byte, with CRLF line endings even though the
  // file used bare line feeds.
  EXPECT_EQ(Settings(), before +
                            "[USER:work]\r\nAccess_Token=1580000000000000042-"
                            "pellixFakeAccessToken\r\nAccess_Token_Secret=pellix-fake-access-"
                            "secret\r\n");
  ExpectNoSecret(output_ + errors_);
  // The new account's tokens sign, before it has an ID_Pass.
  ASSERT_NO_FATAL_FAILURE(RunWith({"--check", "--account", "work"}));
  EXPECT_EQ(exitCode_, 0) << errors_.toStdString();
  // An account's success line names it as "OK [USER:name]:", unlike the plain "OK:" of [USER].
  EXPECT_EQ(output_, "OK [USER:work]: signed in as @pellix_second (API " + apiUrl_ + ")\n");
}

// --check goes through every account, one line each, and fails when one does;
// --account checks one, and a name the settings lack is named with those they hold.
TEST_F(CommandsTest, CheckEveryAccountOrOne) {
  // The server knows each account's token secret as first written.
  const QByteArray accounts =
      "[USER:work]\nID_Pass=w\nAccess_Token=at-work\nAccess_Token_Secret=ts-work\n"
      "[USER:club]\nID_Pass=c\nAccess_Token=at-club\nAccess_Token_Secret=ts-club\n";
  // The fake server reads these settings once, so it keeps the club account's original token
  // secret.
  ASSERT_NO_FATAL_FAILURE(WriteSettings(UserSection() + accounts));
  api_.emplace(SettingsPath(), QStringList{});
  ASSERT_TRUE(api_->WaitListening());
  apiUrl_ = "http://127.0.0.1:" + QByteArray::number(api_->Port());
  QByteArray proxySettings = UserSection() + accounts + "[SYSTEM]\nAPI_URL=" + apiUrl_ + "\n";
  // Only the proxy's copy changes the club account's secret, so its signature fails while [USER]
  // and work still pass.
  proxySettings.replace("ts-club", "ts-club-changed");
  ASSERT_NO_FATAL_FAILURE(WriteSettings(proxySettings));
  const QByteArray api = "(API " + apiUrl_ + ")\n";

  // Checks every account in file order: the two OK lines go to stdout, the club refusal goes to
  // stderr, and one failure makes the exit code 1.
  ASSERT_NO_FATAL_FAILURE(RunWith({"--check"}));
  EXPECT_EQ(exitCode_, 1) << errors_.toStdString();
  EXPECT_EQ(output_, "OK: signed in as @pellix_second " + api +
                         "OK [USER:work]: signed in as @pellix_second " + api);
  EXPECT_TRUE(errors_.contains("--check: [USER:club] refused: HTTP 401")) << errors_.toStdString();

  ASSERT_NO_FATAL_FAILURE(RunWith({"--check", "--account", "work"}));
  EXPECT_EQ(exitCode_, 0) << errors_.toStdString();
  EXPECT_EQ(output_, "OK [USER:work]: signed in as @pellix_second " + api);

  // An unknown account name fails before any request and lists every account the file holds.
  ASSERT_NO_FATAL_FAILURE(RunWith({"--check", "--account", "nobody"}));
  EXPECT_EQ(exitCode_, 1);
  EXPECT_TRUE(
      errors_.contains("--check: there is no account [USER:nobody]; the accounts are [USER], "
                       "[USER:work] and [USER:club]\n"))
      << errors_.toStdString();
  EXPECT_TRUE(output_.isEmpty()) << output_.toStdString();
  // The other accounts' token secrets are not in kSecrets, so they are checked for here.
  for (const char* secret : {"ts-work", "ts-club"}) {
    EXPECT_FALSE((output_ + errors_).contains(secret));
  }
}

}  // namespace
}  // namespace pellix::proxy
