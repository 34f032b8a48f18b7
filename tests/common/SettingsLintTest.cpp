// The settings file's mistakes named for a person: each kind of mistake from
// a real file, and what a missing or unreadable file is called.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/SettingsLint.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TempFolder.h"

namespace pellix {
namespace {

using test::PrintTo;
using test::TempFolder;
using test::WriteBytes;

const std::string kUser =
    "[USER]\r\nConsumer_key=k\r\nConsumer_secret=s\r\nAccess_Token=t\r\n"
    "Access_Token_Secret=ts\r\nID_Pass=0123456789abcdef0123456789abcdef\r\n";

// One lint case: the file's bytes and the exact messages expected, in order. An empty list means a
// clean file.
struct LintCase {
  const char* name;
  // The file is written byte for byte, so CRLF and non-ASCII bytes reach the reader unchanged.
  std::string file;
  std::vector<std::string> expected;
};

// Instantiated twice: once for the plain [USER] and [SYSTEM] files, once for [USER:<name>]
// accounts.
class LintTest : public testing::TestWithParam<LintCase> {};

TEST_P(LintTest, NamesEachMistakeOnceInFileOrder) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = folder / "mornel_pellix.ini";
  // A fresh folder for each case, so no case sees another's file.
  WriteBytes(path, GetParam().file);
  // Traces from Accounts: a name of 32 'a' passes and one of 33 is refused. A blank, an empty name
  // or a non-ASCII letter is refused too. [user:WORK] repeats [USER:work], so section and account
  // names match without regard to case. An account whose ID_Pass is empty is named at its section
  // line, 7, and the message gives the ID_Pass rule.
  EXPECT_EQ(LintSettings(IniFile(path)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LintTest,
    testing::Values(
        LintCase{"AsTheWindowWritesIt", kUser, {}},
        LintCase{"EverySystemKeyInAnyCaseWithComments",
                 "; by hand\r\n[system]\r\nport=8080\r\nAPI_URL=https://api.x.com\r\n"
                 "CA_FILE=/ca.pem\r\nHTTP_PROXY=http://p:3128\r\nROUTE=x-v2\r\n"
                 "SIGNATURE_METHOD=HMAC-SHA1\r\nREALM=r\r\nTRACE=0\r\n\r\n" +
                     kUser,
                 {}},
        // Pascal's Val reads these as numbers: no word.
        LintCase{"PortInHexAndSigned",
                 "[SYSTEM]\r\nPORT=0x1F90\r\n[system]\r\nPORT=+80\r\n",
                 {"line 3: section [SYSTEM] is given again and its keys are ignored; only the "
                  "first [SYSTEM], on line 1, is read"}},
        LintCase{"PortWithTrailingLetter",
                 "[SYSTEM]\r\nPORT=8080x\r\n",
                 {"line 2: PORT \"8080x\" is not a number; port 80 is used"}},
        LintCase{"PortWithComment",
                 "[SYSTEM]\r\nPORT=18080 ; comment\r\n",
                 {"line 2: PORT \"18080 ; comment\" is not a number; port 80 is used"}},
        // Only the first PORT is read; the repeat is named as such.
        LintCase{"PortJunkOnlyInARepeat",
                 "[SYSTEM]\r\nPORT=8080\r\nPORT=x\r\n",
                 {"lines 2 and 3: PORT is given twice under [SYSTEM]; the first is used, "
                  "PORT=8080 (line 2)"}},
        LintCase{"ValueLongerThanTheReaderKeeps",
                 "[USER]\r\nConsumer_secret=" + std::string(2048, 's') +
                     "\r\nAccess_Token=" + std::string(2047, 't') + "\r\n[SYSTEM]\r\nREALM=\"" +
                     std::string(2047, 'r') + "\"\r\nAPI_URL='" + std::string(2048, 'a') + "'\r\n",
                 {"line 2: the value of Consumer_secret is longer than 2047 bytes; only its first "
                  "2047 are read",
                  "line 6: the value of API_URL is longer than 2047 bytes; only its first 2047 are "
                  "read"}},
        LintCase{"SystemKeyUnderUser",
                 "[SYSTEM]\r\nPORT=8080\r\n" + kUser + "API_URL=https://api.x.com\r\n",
                 {"line 9: API_URL belongs under [SYSTEM], not [USER]; it is ignored there"}},
        LintCase{"UserKeyUnderSystem",
                 "[SYSTEM]\r\nID_Pass=abc\r\n",
                 {"line 2: ID_Pass belongs under [USER], not [SYSTEM]; it is ignored there"}},
        LintCase{"UnknownKeyUnderUser",
                 "[USER]\r\nConsumer_Key=k\r\nPassword=secret\r\n",
                 {"line 3: unknown key Password under [USER] is ignored; the keys of [USER] "
                  "are Consumer_key, Consumer_secret, Access_Token, Access_Token_Secret, "
                  "ID_Pass"}},
        LintCase{"UnknownKeyUnderSystem",
                 "[SYSTEM]\r\nAPI_HOST=api.x.com\r\n",
                 {"line 2: unknown key API_HOST under [SYSTEM] is ignored; the keys of "
                  "[SYSTEM] are PORT, API_URL, CA_FILE, HTTP_PROXY, ROUTE, SIGNATURE_METHOD, "
                  "REALM, TRACE, REQUEST_TOKEN_URL, AUTHORIZE_URL, ACCESS_TOKEN_URL, CHECK_URL, "
                  "LISTEN, ALLOW, TLS_PORT, TLS_CERT, TLS_KEY"}},
        // The reader takes the first; the line says so, and for SYSTEM which value that is.
        LintCase{"SystemKeyTwice",
                 "[SYSTEM]\r\nPORT=8080\r\nROUTE=x-v2\r\nport = '9090'\r\n",
                 {"lines 2 and 4: PORT is given twice under [SYSTEM]; the first is used, "
                  "PORT=8080 (line 2)"}},
        LintCase{"UserKeyThriceNeverShowsTheSecret",
                 "[USER]\r\nConsumer_secret=first-secret\r\nConsumer_secret=second\r\n"
                 "CONSUMER_SECRET=third\r\n",
                 {"lines 2, 3 and 4: Consumer_secret is given 3 times under [USER]; the first "
                  "is used (line 2)"}},
        LintCase{"SectionGivenAgain",
                 kUser + "[SYSTEM]\r\nPORT=8080\r\n[USER]\r\nID_Pass=x\r\n",
                 {"line 9: section [USER] is given again and its keys are ignored; only the "
                  "first [USER], on line 1, is read"}},
        LintCase{"KeyBeforeAnySection",
                 "PORT=8080\r\n" + kUser,
                 {"line 1: PORT stands before any section and is ignored; it belongs under "
                  "[SYSTEM]"}},
        LintCase{"UnknownSectionAndItsKeys",
                 "[SYTEM]\r\nPORT=8080\r\n",
                 {"line 1: section [SYTEM] is not read; the sections are [USER] and [SYSTEM]"}},
        LintCase{"LineWithoutEqualsSignNotQuoted",
                 "[USER]\r\nConsumer_secret: s3cr3t\r\n",
                 {"line 2: neither a [section], a key=value line nor a ; comment; it is "
                  "ignored"}},
        LintCase{"SeveralInFileOrder",
                 "[USER]\r\nAPI_URL=https://api.x.com\r\nID_Pass=a\r\nTRACE=1\r\n"
                 "ID_Pass=b\r\n[SYSTEM]\r\nRoute=x-v2\r\nColour=blue\r\n",
                 {"line 2: API_URL belongs under [SYSTEM], not [USER]; it is ignored there",
                  "line 4: TRACE belongs under [SYSTEM], not [USER]; it is ignored there",
                  "lines 3 and 5: ID_Pass is given twice under [USER]; the first is used (line 3)",
                  "line 8: unknown key Colour under [SYSTEM] is ignored; the keys of [SYSTEM] "
                  "are PORT, API_URL, CA_FILE, HTTP_PROXY, ROUTE, SIGNATURE_METHOD, REALM, "
                  "TRACE, REQUEST_TOKEN_URL, AUTHORIZE_URL, ACCESS_TOKEN_URL, CHECK_URL, "
                  "LISTEN, ALLOW, TLS_PORT, TLS_CERT, TLS_KEY"}}),
    test::CaseName());

// Accounts of their own: "[USER:<name>]" sections holding USER's keys.
INSTANTIATE_TEST_SUITE_P(
    Accounts, LintTest,
    testing::Values(
        LintCase{"AccountsWithOwnAndSharedConsumers",
                 kUser +
                     "[USER:work]\r\nID_Pass=1\r\nAccess_Token=t\r\nAccess_Token_Secret=s\r\n"
                     "[user:Club.2_x-y]\r\nID_Pass=2\r\nConsumer_key=k\r\n"
                     "[USER:" +
                     std::string(32, 'a') + "]\r\nID_Pass=3\r\n",
                 {}},
        LintCase{"NameWithABlank",
                 kUser + "[USER:my work]\r\nID_Pass=1\r\n",
                 {"line 7: section [USER:my work] is not read; an account's name is 1 to 32 of "
                  "A-Z a-z 0-9 . _ -"}},
        LintCase{"EmptyName",
                 kUser + "[USER:]\r\nID_Pass=1\r\n",
                 {"line 7: section [USER:] is not read; an account's name is 1 to 32 of A-Z a-z "
                  "0-9 . _ -"}},
        LintCase{"NameOf33",
                 kUser + "[USER:" + std::string(33, 'a') + "]\r\nID_Pass=1\r\n",
                 {"line 7: section [USER:" + std::string(33, 'a') +
                  "] is not read; an account's name is 1 to 32 of A-Z a-z 0-9 . _ -"}},
        LintCase{"NameWithALetterOutsideAscii",
                 kUser + "[USER:w\xc3\xb6rk]\r\nID_Pass=1\r\n",
                 {"line 7: section [USER:w\xc3\xb6rk] is not read; an account's name is 1 to 32 "
                  "of A-Z a-z 0-9 . _ -"}},
        LintCase{"AccountWithoutIdPass",
                 kUser + "[USER:work]\r\nAccess_Token=t\r\nID_Pass=\r\n",
                 {"line 7: account [USER:work] has no ID_Pass, so no credential chooses it"}},
        LintCase{"AccountGivenAgainInAnotherCase",
                 kUser + "[USER:work]\r\nID_Pass=1\r\n[user:WORK]\r\nID_Pass=2\r\n",
                 {"line 9: section [USER:work] is given again and its keys are ignored; only the "
                  "first [USER:work], on line 7, is read"}},
        LintCase{"KeysOfAnAccountMisplacedUnknownAndRepeated",
                 kUser + "[USER:work]\r\nID_Pass=1\r\nPORT=80\r\nColour=red\r\nID_Pass=2\r\n",
                 {"line 9: PORT belongs under [SYSTEM], not [USER:work]; it is ignored there",
                  "line 10: unknown key Colour under [USER:work] is ignored; the keys of "
                  "[USER:work] are Consumer_key, Consumer_secret, Access_Token, "
                  "Access_Token_Secret, ID_Pass",
                  "lines 8 and 11: ID_Pass is given twice under [USER:work]; the first is used "
                  "(line 8)"}}),
    test::CaseName());

// The path and the expected text are both functions of the temp folder, because that folder's path
// differs on every run and appears in the text.
struct FileStateCase {
  const char* name;
  // Makes the settings path inside the folder; returns it.
  std::string (*make)(const TempFolder& folder);
  // The kind of trouble CheckSettingsFile must report.
  SettingsFileState state;
  std::string (*expected)(const TempFolder& folder);  // the text
  // Only the mode-000 case sets this, since it alone depends on who runs the test.
  bool deniedByMode = false;  // unreadable through its mode bits, which bind no root
};

class FileStateTest : public testing::TestWithParam<FileStateCase> {};

TEST_P(FileStateTest, NamesThePathAndWhatIsWrong) {
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string path = GetParam().make(folder);
  // If the read check passes despite mode 0, the test runs with root's rights, and the case is
  // skipped rather than failed.
  if (GetParam().deniedByMode && ::access(path.c_str(), R_OK) == 0) {
    GTEST_SKIP() << "running as root: mode 000 does not stop root's reads";
  }
  // The check gives a state and a text, and the text stays empty when the file is readable.
  const SettingsFileCheck check = CheckSettingsFile(path);
  EXPECT_EQ(check.state, GetParam().state);
  EXPECT_EQ(check.text, GetParam().expected(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FileStateTest,
    testing::Values(
        FileStateCase{"Readable",
                      [](const TempFolder& folder) {
                        // A one-line file with only a section header is enough to be readable.
                        WriteBytes(folder / "mornel_pellix.ini", "[USER]\r\n");
                        return folder / "mornel_pellix.ini";
                      },
                      SettingsFileState::Readable, [](const TempFolder&) { return std::string(); }},
        FileStateCase{"EmptyFileIsReadable",
                      [](const TempFolder& folder) {
                        // A file of zero bytes still counts as readable, not as missing.
                        WriteBytes(folder / "mornel_pellix.ini", "");
                        return folder / "mornel_pellix.ini";
                      },
                      SettingsFileState::Readable, [](const TempFolder&) { return std::string(); }},
        FileStateCase{"Missing",
                      [](const TempFolder& folder) { return folder / "mornel_pellix.ini"; },
                      SettingsFileState::Missing,
                      [](const TempFolder& folder) {
                        // Here the folder exists and only the file is absent, so the text names
                        // just the file.
                        return folder / "mornel_pellix.ini" + " does not exist";
                      }},
        FileStateCase{
            "FolderMissing",
            [](const TempFolder& folder) { return folder / "oauth_pellix/mornel_pellix.ini"; },
            SettingsFileState::FolderMissing,
            [](const TempFolder& folder) {
              // With the folder absent as well, the state differs, and the text names the folder
              // by its own path.
              return folder / "oauth_pellix/mornel_pellix.ini" +
                     " does not exist, nor does its folder " + folder / "oauth_pellix";
            }},
        FileStateCase{"FolderInItsPlace",
                      [](const TempFolder& folder) {
                        // A directory at the path exists but is Unreadable, with "it is not a
                        // file" in place of a system error.
                        std::filesystem::create_directory(folder / "mornel_pellix.ini");
                        return folder / "mornel_pellix.ini";
                      },
                      SettingsFileState::Unreadable,
                      [](const TempFolder& folder) {
                        return folder / "mornel_pellix.ini" + " cannot be read (it is not a file)";
                      }},
        // Opening a FIFO would wait for a writer that never comes.
        FileStateCase{"Fifo",
                      [](const TempFolder& folder) {
                        ::mkfifo((folder / "mornel_pellix.ini").c_str(), 0600);
                        // The FIFO is expected to get the same text as a directory, so the check
                        // must reject it before any read is tried.
                        return folder / "mornel_pellix.ini";
                      },
                      SettingsFileState::Unreadable,
                      [](const TempFolder& folder) {
                        return folder / "mornel_pellix.ini" + " cannot be read (it is not a file)";
                      }},
        FileStateCase{"SymbolicLinkLoop",
                      [](const TempFolder& folder) {
                        // The link's relative target is its own name in the same folder, so
                        // resolving it loops and the system reports ELOOP.
                        std::filesystem::create_symlink("mornel_pellix.ini",
                                                        folder / "mornel_pellix.ini");
                        return folder / "mornel_pellix.ini";
                      },
                      SettingsFileState::Unreadable,
                      [](const TempFolder& folder) {
                        // The system's own wording for the error is embedded, so the test builds
                        // it with strerror rather than fixed text.
                        return folder / "mornel_pellix.ini" + " cannot be read (" +
                               std::strerror(ELOOP) + ")";
                      }},
        FileStateCase{"ModeDeniesReading",
                      [](const TempFolder& folder) {
                        // The file has content first, so only the mode, set to 0 next, makes it
                        // unreadable.
                        WriteBytes(folder / "mornel_pellix.ini", "[USER]\r\n");
                        ::chmod((folder / "mornel_pellix.ini").c_str(), 0);
                        return folder / "mornel_pellix.ini";
                      },
                      SettingsFileState::Unreadable,
                      [](const TempFolder& folder) {
                        // The text for EACCES comes from strerror, as in the loop case.
                        return folder / "mornel_pellix.ini" + " cannot be read (" +
                               std::strerror(EACCES) + ")";
                      },
                      true}),
    test::CaseName());

}  // namespace
}  // namespace pellix
