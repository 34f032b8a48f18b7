// The settings read once per start and per reload, through a reader that
// counts and can replace the file as soon as it has been read, as a settings
// tool saving at that moment would: each reading is one version of the file
// whole, never a mix of two.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <cstdio>
#include <string>

#include "common/RegularFile.h"
#include "proxy/engine/EngineConfig.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/SettingsCoordinator.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

using test::TempFolder;
using test::WriteBytes;

// A version of the file in which every value the proxy reads names it.
std::string Version(char tag, const std::string& port = "0") {
  const std::string t(1, tag);
  const std::string method = tag == 'a' ? "HMAC-SHA1" : "HMAC-SHA256";
  const std::string route = tag == 'a' ? "legacy" : "x-v2";
  return "[USER]\r\nConsumer_key=ck-" + t + "\r\nConsumer_secret=cs-" + t + "\r\nAccess_Token=at-" +
         t + "\r\nAccess_Token_Secret=ats-" + t + "\r\nID_Pass=digest-" + t +
         "\r\n[SYSTEM]\r\nPORT=" + port + "\r\nAPI_URL=http://api-" + t +
         ".example:8080\r\nSIGNATURE_METHOD=" + method + "\r\nROUTE=" + route + "\r\nREALM=realm-" +
         t + "\r\n";
}

// The version a reading came from when every value agrees, else '?'.
char VersionOf(const ProxySettings& settings) {
  for (const char tag : {'a', 'b'}) {
    const std::string t(1, tag);
    const bool all =
        settings.keys.ConsumerKey == "ck-" + t && settings.keys.ConsumerSecret == "cs-" + t &&
        settings.keys.AccessToken == "at-" + t && settings.keys.AccessTokenSecret == "ats-" + t &&
        settings.IdPassDigest == "digest-" + t &&
        settings.system.api.host == "api-" + t + ".example" &&
        settings.system.signatureMethod ==
            (tag == 'a' ? SignatureMethod::HmacSha1 : SignatureMethod::HmacSha256) &&
        settings.system.route == (tag == 'a' ? "legacy" : "x-v2") &&
        settings.system.realm == "realm-" + t;
    if (all) return tag;
  }
  return '?';
}

// Replaces the file whole, as the settings writer does: a new file renamed over it.
void Replace(const std::string& path, const std::string& content) {
  WriteBytes(path + ".new", content);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

class SettingsReadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Valid()); }

  // Counts each read; with swap on, replaces the file with the other version
  // right after each read.
  SettingsSource Source() {
    SettingsSource source;
    source.path = path_;
    source.defaultApi = ApiOrigin{false, "127.0.0.1", 9};
    source.read = [this](const std::string& path) {
      ++reads_;
      Result<std::string> content = ReadRegularFile(path);
      if (swap_) {
        next_ = next_ == 'a' ? 'b' : 'a';
        Replace(path, Version(next_));
      }
      return content;
    };
    return source;
  }

  TempFolder folder_;
  const std::string path_ = folder_ / "mornel_pellix.ini";
  int reads_ = 0;
  bool swap_ = false;
  char next_ = 'a';  // the version the file holds
};

TEST_F(SettingsReadTest, OneReadingOpensTheFileOnceWhateverItHolds) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    SettingsFileState state;
    bool usable;
  };
  const Case cases[] = {
      {"no file", nullptr, SettingsFileState::Missing, true},
      {"a mistake and a value that cannot be used", "[SYSTEM]\r\nROTUE=x-v2\r\nAPI_URL=ftp://x\r\n",
       SettingsFileState::Readable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads_ = 0;
    std::remove(path_.c_str());
    if (c.content != nullptr) WriteBytes(path_, c.content);
    const SettingsReading reading = ReadSettings(Source());
    EXPECT_EQ(reads_, 1);
    EXPECT_EQ(reading.file.state, c.state);
    EXPECT_EQ(reading.error.empty(), c.usable) << reading.error;
  }
  reads_ = 0;
  WriteBytes(path_, Version('a'));
  const SettingsReading reading = ReadSettings(Source());
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(VersionOf(reading.settings), 'a');
}

// The file is replaced by the other version right after every read: each
// reading is still the version it read, whole.
TEST_F(SettingsReadTest, AFileReplacedAfterTheReadNeverGivesAMix) {
  WriteBytes(path_, Version('a'));
  swap_ = true;
  for (int i = 0; i < 20; ++i) {
    const char read = next_;
    const SettingsReading reading = ReadSettings(Source());
    ASSERT_TRUE(reading.error.empty()) << reading.error;
    EXPECT_EQ(VersionOf(reading.settings), read) << "reading " << i;
    EXPECT_TRUE(reading.mistakes.empty());
  }
  EXPECT_EQ(reads_, 20);
}

class CoordinatorTest : public SettingsReadTest {
 protected:
  std::unique_ptr<SettingsCoordinator> Make() {
    CoordinatorOptions options;
    options.source = Source();
    options.sendLogPath = folder_ / "log.txt";
    options.time = &time_;
    options.address = QHostAddress::LocalHost;
    return std::make_unique<SettingsCoordinator>(std::move(options));
  }

  test::FakeTime time_;
};

TEST_F(CoordinatorTest, StartAndEachReloadReadTheFileOnceAndSwitchWhole) {
  WriteBytes(path_, Version('a'));
  const auto coordinator = Make();
  ASSERT_TRUE(coordinator->Start());
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(VersionOf(coordinator->Settings()), 'a');
  const quint16 port = coordinator->ServerPort();
  EXPECT_NE(port, 0);

  swap_ = true;  // each reload reads one version and leaves the other behind
  for (int i = 0; i < 10; ++i) {
    const char read = next_;
    const QString line = coordinator->Reload();
    EXPECT_TRUE(line.startsWith("reload: settings read again")) << line.toStdString();
    EXPECT_EQ(reads_, 2 + i);
    EXPECT_EQ(VersionOf(coordinator->Settings()), read) << "reload " << i;
  }
  EXPECT_EQ(coordinator->ServerPort(), port);
}

TEST_F(CoordinatorTest, AReloadThatCannotBeUsedKeepsTheSettingsInUse) {
  WriteBytes(path_, Version('a'));
  const auto coordinator = Make();
  ASSERT_TRUE(coordinator->Start());
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file removed
    const char* said;
  };
  const Case cases[] = {
      {"no file", nullptr, "does not exist"},
      {"bad route", "[SYSTEM]\r\nPORT=0\r\nROUTE=nowhere\r\n", "ROUTE \"nowhere\""},
      {"two accounts with one ID_Pass",
       "[USER]\r\nID_Pass=d\r\n[USER:x]\r\nID_Pass=d\r\n[SYSTEM]\r\nPORT=0\r\n",
       "[USER] and [USER:x] have the same ID_Pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    if (c.content != nullptr) WriteBytes(path_, c.content);
    const QString line = coordinator->Reload();
    EXPECT_TRUE(line.startsWith("reload: the settings in use are kept")) << line.toStdString();
    EXPECT_TRUE(line.contains(c.said)) << line.toStdString();
    EXPECT_EQ(VersionOf(coordinator->Settings()), 'a');
    EXPECT_TRUE(coordinator->StatusDetails().contains(line)) << line.toStdString();
  }
}

TEST_F(CoordinatorTest, AReloadTakesTheAccountsAddedChangedAndRemoved) {
  WriteBytes(path_, Version('a') + "[USER:gone]\r\nID_Pass=g\r\n[USER:kept]\r\nID_Pass=k\r\n");
  const auto coordinator = Make();
  ASSERT_TRUE(coordinator->Start());
  ASSERT_EQ(coordinator->Settings().accounts.size(), 2u);
  Replace(path_, Version('a') + "[USER:kept]\r\nID_Pass=k2\r\n[USER:new]\r\nID_Pass=n\r\n");
  const QString line = coordinator->Reload();
  EXPECT_TRUE(line.startsWith("reload: settings read again")) << line.toStdString();
  const std::vector<Account>& accounts = coordinator->Settings().accounts;
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].name, "kept");
  EXPECT_EQ(accounts[0].IdPassDigest, "k2");
  EXPECT_EQ(accounts[1].name, "new");
  EXPECT_EQ(accounts[1].keys.ConsumerKey, "ck-a");
}

}  // namespace
}  // namespace pellix::proxy
