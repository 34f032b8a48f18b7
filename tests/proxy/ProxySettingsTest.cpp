// What the proxy checks beyond section SYSTEM at start: the OAuth values, and
// what it says when its port cannot be opened.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/engine/ProxySettings.h"

namespace pellix::proxy {
namespace {

// ---- OAuth values ---------------------------------------------------------------------

TEST(CheckOAuthValueTest, RefusesControlCharactersOnly) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "consumer-key-7Q", true}, {"blank and symbols", "a b+c/d=e", true},
      {"UTF-8", "caf\xc3\xa9", true},     {"CR", "abc\rdef", false},
      {"LF", "abc\ndef", false},          {"tab", "abc\tdef", false},
      {"DEL", "abc\x7f", false},
  };
  // Each case feeds one value under the key name Consumer_key; a refused value must give an error
  // that begins with that name and a blank.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = CheckOAuthValue("Consumer_key", c.value);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!c.ok) {
      // rfind from position 0 matches only at the start, so this passes only when the error begins
      // with "Consumer_key ". Streaming the error shows its full text when the check fails.
      EXPECT_EQ(checked.error().rfind("Consumer_key ", 0), 0u) << checked.error();
    }
  }
}

// ---- A port that cannot be opened ----------------------------------------------------

TEST(ListenFailureTest, NamesTheFixOnlyForAPrivilegedPortRefusedToAUser) {
  // The advice appended to the failure text when the port is privileged and the refusal is a
  // permission error.
  const std::string fix = "; set PORT above 1023 (pellixsetting, or PORT=8080 in [SYSTEM])";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string error;
    std::string text;
  };
  // The fix follows only for ports 1 to 1023 refused with "Permission denied", also when an
  // address comes before the reason. Port 1024, port 0 and other reasons get the failure line
  // alone.
  const Case cases[] = {
      {"port 80 refused", 80, "Permission denied",
       "Cannot listen on port 80: Permission denied" + fix},
      {"refused on one LISTEN address", 443, "127.0.0.1: Permission denied",
       "Cannot listen on port 443: 127.0.0.1: Permission denied" + fix},
      {"highest privileged port", 1023, "Permission denied",
       "Cannot listen on port 1023: Permission denied" + fix},
      // Above 1023 a refusal comes from elsewhere (a security module), which
      // a higher port does not mend.
      {"first free port refused", 1024, "Permission denied",
       "Cannot listen on port 1024: Permission denied"},
      {"any port refused", 0, "Permission denied", "Cannot listen on port 0: Permission denied"},
      {"port 80 in use", 80, "Address already in use",
       "Cannot listen on port 80: Address already in use"},
      {"not an address here", 80,
       "192.0.2.1 is not an address of this machine (Cannot assign "
       "requested address)",
       "Cannot listen on port 80: 192.0.2.1 is not an address of this machine (Cannot assign "
       "requested address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListenFailure(c.port, c.error), c.text);
    // ListenFix is empty exactly when the expected text lacks "; set PORT", so the two functions
    // agree. For example, port 80 with "Address already in use" gives an empty fix, and port 1023
    // with "Permission denied" gives a non-empty one.
    EXPECT_EQ(ListenFix(c.port, c.error).empty(), c.text.find("; set PORT") == std::string::npos);
  }
}

// ---- Accounts -----------------------------------------------------------------------

const std::string kUserSection =
    "[USER]\r\nConsumer_key=ck\r\nConsumer_secret=cs\r\nAccess_Token=t\r\n"
    "Access_Token_Secret=ts\r\nID_Pass=home\r\n";

// Reads the accounts from text in the settings file's format. The [USER] section's OAuth keys and
// ID_Pass are passed in alongside the file, and the "work" account below takes its consumer key
// and secret from them.
Result<std::vector<Account>> AccountsOf(const std::string& text) {
  const IniFile file = IniFile::Snapshot("mornel_pellix.ini", text);
  return ReadAccounts(file, ReadOAuthKeys(file), file.ReadString("USER", "ID_Pass", ""));
}

// Of six account sections, three survive: "bad name" holds a blank, and "club" repeats "Club" in
// another case, so the earlier spelling is kept. A lower-case "user" header is still read.
TEST(ReadAccountsTest, EachValidSectionInFileOrderWithUsersConsumerByDefault) {
  const Result<std::vector<Account>> accounts =
      AccountsOf(kUserSection +
                 "[USER:work]\r\nID_Pass=w\r\nAccess_Token=wt\r\nAccess_Token_Secret=wts\r\n"
                 "[USER:bad name]\r\nID_Pass=x\r\n"
                 "[USER:nopass]\r\nAccess_Token=nt\r\n"
                 "[user:Club]\r\nID_Pass=c\r\nConsumer_key=cck\r\nConsumer_secret=ccs\r\n"
                 "[USER:club]\r\nID_Pass=again\r\n");
  // Stops here on failure, so the indexing below never runs on an error result.
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(accounts->size(), 3u);
  const Account& work = (*accounts)[0];
  EXPECT_EQ(work.name, "work");
  // The digest is the ID_Pass value as written, with no hashing applied.
  EXPECT_EQ(work.IdPassDigest, "w");
  EXPECT_EQ(work.keys.ConsumerKey, "ck");
  EXPECT_EQ(work.keys.ConsumerSecret, "cs");
  EXPECT_EQ(work.keys.AccessToken, "wt");
  EXPECT_EQ(work.keys.AccessTokenSecret, "wts");
  // Reached by name, chosen by no credential.
  EXPECT_EQ((*accounts)[1].name, "nopass");
  // An account without ID_Pass is still listed, with an empty digest.
  EXPECT_EQ((*accounts)[1].IdPassDigest, "");
  const Account& club = (*accounts)[2];
  EXPECT_EQ(club.name, "Club");
  EXPECT_EQ(club.IdPassDigest, "c");
  EXPECT_EQ(club.keys.ConsumerKey, "cck");
  EXPECT_EQ(club.keys.ConsumerSecret, "ccs");
  // The section header is rebuilt with upper-case USER and the name's own case, whatever case the
  // file's header used.
  EXPECT_EQ(AccountSection(club.name), "[USER:Club]");
}

TEST(ReadAccountsTest, OneIdPassForTwoAccountsIsAnErrorNamingBoth) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // ID_Pass values are compared without regard to case, as "abc1" and "ABC1" collide. A control
  // character in any value is refused, with the section named.
  const Case cases[] = {
      {"AnAccountAndUser", kUserSection + "[USER:work]\r\nID_Pass=home\r\n",
       "[USER] and [USER:work] have the same ID_Pass, so the credential cannot say which account "
       "posts"},
      {"TwoAccountsDigitsInAnotherCase",
       kUserSection + "[USER:a]\r\nID_Pass=abc1\r\n[USER:b]\r\nID_Pass=ABC1\r\n",
       "[USER:a] and [USER:b] have the same ID_Pass, so the credential cannot say which account "
       "posts"},
      {"ControlCharacter", kUserSection + "[USER:a]\r\nID_Pass=a\r\nAccess_Token=x\x01y\r\n",
       "[USER:a] Access_Token holds a control character, which cannot go into a header line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<Account>> accounts = AccountsOf(c.file);
    // The error is read only after the result is known to hold one.
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error(), c.error);
  }
  // No ID_Pass collides with none.
  EXPECT_TRUE(AccountsOf("[USER]\r\n[USER:a]\r\nID_Pass=a\r\n[USER:b]\r\n[USER:c]\r\n"));
}

}  // namespace
}  // namespace pellix::proxy
