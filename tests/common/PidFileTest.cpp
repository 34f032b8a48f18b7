// The running proxy's pid file: where it lies, who counts as the running
// proxy, and the SIGHUP a save sends.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Md5.h"
#include "common/PidFile.h"
#include "tests/support/NamedProcess.h"
#include "tests/support/TempFolder.h"

namespace pellix {
namespace {

using test::NamedProcess;
using test::ReadBytes;
using test::ScopedEnv;
using test::TempFolder;
using test::WriteBytes;

// The test expects the pid file under XDG_RUNTIME_DIR to be named by the MD5 hex of the settings
// path, so two settings files never share one. When that variable gives no usable folder, the
// expected file is oauth_pellix.pid beside the settings file.
TEST(PidFilePath, OnePerSettingsFileInTheRuntimeFolderElseBesideTheSettings) {
  const std::string settings = "/home/u/.config/oauth_pellix/mornel_pellix.ini";
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(PidFilePath(settings),
              "/run/user/1000/oauth_pellix/" + Md5Hex(settings.c_str()) + ".pid");
    EXPECT_NE(PidFilePath(settings), PidFilePath("/home/v/.config/oauth_pellix/mornel_pellix.ini"));
  }
  // A null (unset), an empty and a relative value must each give the same fallback path.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "run/user"}) {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(PidFilePath(settings), "/home/u/.config/oauth_pellix/oauth_pellix.pid");
  }
}

// Every test gets its own temp folder as XDG_RUNTIME_DIR, so its pid file never touches a real
// proxy's.
class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Valid()); }

  TempFolder folder_;
  // Members are built in the order they are declared, so folder_ exists before runtime_ points the
  // variable at its path and before settings_ is built inside it.
  const ScopedEnv runtime_{"XDG_RUNTIME_DIR", folder_.path().c_str()};
  const std::string settings_ = folder_ / "config/oauth_pellix/mornel_pellix.ini";
};

TEST_F(PidFileTest, HeldWhileTheProxyRunsAndRemovedAtItsEnd) {
  const std::string path = PidFilePath(settings_);
  {
    // While the object lives, the file must hold this process's pid and a newline. Once the block
    // ends and the object is destroyed, the file must be gone.
    const PidFile pidFile(PidFilePath(settings_));
    ASSERT_TRUE(pidFile.Written());
    EXPECT_EQ(ReadBytes(path), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PidFileTest, AStaleFileIsReplaced) {
  const std::string path = PidFilePath(settings_);
  // No PidFile has made the folder yet, so the test makes it by hand. The leftover pid is the same
  // "no such process" number as in the running-proxy cases, so the constructor must overwrite it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteBytes(path, "999999999\n");
  const PidFile pidFile(PidFilePath(settings_));
  ASSERT_TRUE(pidFile.Written());
  EXPECT_EQ(ReadBytes(path), std::to_string(::getpid()) + "\n");
}

TEST_F(PidFileTest, AFileTakenOverByALaterProxyStays) {
  const std::string path = PidFilePath(settings_);
  {
    const PidFile pidFile(PidFilePath(settings_));
    // Rewriting the file under a live PidFile imitates a later proxy taking it over. The file, now
    // naming 1234, must outlast this object's destruction.
    WriteBytes(path, "1234\n");
  }
  EXPECT_EQ(ReadBytes(path), "1234\n");
}

// Only a live oauth_pellix of this user counts: a pid file outlives a
// killed proxy, and its number may be taken by any other process since.
TEST_F(PidFileTest, OnlyALiveOauthPellixCountsAsRunning) {
  // The two children differ only in name, giving one live pid of each kind. A Pid of 0 means the
  // child could not be started.
  NamedProcess proxy(folder_.path(), "oauth_pellix");
  NamedProcess other(folder_.path(), "other_program");
  ASSERT_NE(proxy.Pid(), 0);
  ASSERT_NE(other.Pid(), 0);
  const std::string path = PidFilePath(settings_);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  struct Case {
    const char* name;
    std::string content;
    bool running;
  };
  const Case cases[] = {
      {"the proxy", std::to_string(proxy.Pid()) + "\n", true},
      {"another program", std::to_string(other.Pid()) + "\n", false},
      {"this test", std::to_string(::getpid()) + "\n", false},
      {"no such process", "999999999\n", false},
      {"no number", "oauth_pellix\n", false},
      {"init", "1\n", false},
  };
  // Each case overwrites the same file. This test's own pid is live but still does not count, and
  // neither does pid 1 or a line without a number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.content);
    EXPECT_EQ(RunningProxy(settings_).has_value(), c.running);
  }
  std::filesystem::remove(path);
  // With no file at all, no proxy is reported.
  EXPECT_FALSE(RunningProxy(settings_));
}

TEST_F(PidFileTest, ASaveSendsTheRunningProxySighupAndSaysSo) {
  // With no pid file yet, the message asks for the proxy to be started. Once the file names a live
  // oauth_pellix, the message changes, and the child must have been ended by SIGHUP.
  EXPECT_EQ(ApplySavedSettings(settings_), "Saved " + settings_ + "; start the proxy to use it.");

  NamedProcess proxy(folder_.path(), "oauth_pellix");
  ASSERT_NE(proxy.Pid(), 0);
  const std::string path = PidFilePath(settings_);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteBytes(path, std::to_string(proxy.Pid()) + "\n");
  EXPECT_EQ(ApplySavedSettings(settings_),
            "Saved " + settings_ + "; the running proxy reloaded it.");
  // sleep does not catch SIGHUP: it ends of it.
  EXPECT_EQ(proxy.End(), SIGHUP);
}

// Qt warns on each start without XDG_RUNTIME_DIR (a container, su, cron):
// the proxy gives it the private folder Qt would have fallen back to.
TEST(GivePrivateRuntimeFolder, SetsAFolderOfThisUserAlone) {
  TempFolder tmp;
  ASSERT_TRUE(tmp.Valid());
  const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // The expected folder is runtime-<user name> under TMPDIR, which points at this test's own temp
  // folder.
  const std::string folder = tmp / ("runtime-" + std::string(::getpwuid(::getuid())->pw_name));
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    GivePrivateRuntimeFolder();
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), folder);
    // Mode 0700 keeps every other user out.
    EXPECT_EQ(test::ModeOf(folder), 0700u);
  }
  {
    // One made before with a looser mode is tightened.
    ::chmod(folder.c_str(), 0755);
    // An empty value is handled like an unset one, and this block reuses the folder the first
    // block made.
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    GivePrivateRuntimeFolder();
    EXPECT_EQ(test::ModeOf(folder), 0700u);
  }
  {
    // A value that is already usable must be left as it is.
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    GivePrivateRuntimeFolder();
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), "/run/user/1000");
  }
}

}  // namespace
}  // namespace pellix
