/*
 * Tests two path helpers. MapUserPath sends both Windows-style user files into one folder:
 * oauth_pellix under an absolute XDG_CONFIG_HOME, or under HOME/.config otherwise.
 * EnsureParentFolder makes missing parent folders with mode 0700 under any umask, leaves existing
 * folders as they are, refuses a file standing where a folder should be, and accepts a bare file
 * name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "common/UserPaths.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TempFolder.h"

namespace pellix {
namespace {

using test::ModeOf;
using test::PrintTo;
using test::ScopedEnv;
using test::ScopedUmask;
using test::TempFolder;
using test::WriteBytes;

struct MapCase {
  const char* name;
  const char* xdgConfigHome;  // nullptr: unset
  const char* expectedFolder;
};

class MapUserPathTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapUserPathTest, MapsBothFilesIntoOneFolder) {
  const MapCase& c = GetParam();
  const ScopedEnv home("HOME", "/home/tester");
  // A nullptr here unsets the variable, as the XdgUnset case needs.
  const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfigHome);
  const std::string folder = c.expectedFolder;
  EXPECT_EQ(MapUserPath(kSettingsWindowsPath), folder + "/mornel_pellix.ini");
  // The settings tool spells the drive letter in lower case: the same file.
  EXPECT_EQ(MapUserPath("c:/user/mornel_pellix.ini"), folder + "/mornel_pellix.ini");
  EXPECT_EQ(MapUserPath(kSendLogWindowsPath), folder + "/log.txt");
  // Backslash separators and a lower-case drive map to the same file.
  EXPECT_EQ(MapUserPath("c:\\user\\log.txt"), folder + "/log.txt");
}

INSTANTIATE_TEST_SUITE_P(
    UserPaths, MapUserPathTest,
    ::testing::Values(MapCase{"XdgSet", "/srv/cfg", "/srv/cfg/oauth_pellix"},
                      MapCase{"XdgUnset", nullptr, "/home/tester/.config/oauth_pellix"},
                      MapCase{"XdgEmpty", "", "/home/tester/.config/oauth_pellix"},
                      // Relative paths in XDG variables are invalid and ignored.
                      MapCase{"XdgRelative", "rel/cfg", "/home/tester/.config/oauth_pellix"}),
    test::CaseName());

TEST(EnsureParentFolder, CreatesMissingFoldersWithMode0700) {
  TempFolder dir;
  // Neither a permissive nor a strict umask changes the folder's mode.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const ScopedUmask umask(mask);
    std::string name = "m";
    // Each umask gets its own folder, named from the mask in decimal: 022 gives "m18".
    const std::string top = dir / name.append(std::to_string(mask));
    ASSERT_TRUE(EnsureParentFolder(top + "/a/b/settings.ini"));
    EXPECT_EQ(ModeOf(top), 0700u) << "umask " << mask;
    EXPECT_EQ(ModeOf(top + "/a"), 0700u) << "umask " << mask;
    EXPECT_EQ(ModeOf(top + "/a/b"), 0700u) << "umask " << mask;
    // Only the folders are made; the file itself is never created.
    EXPECT_FALSE(std::filesystem::exists(top + "/a/b/settings.ini"));
  }
}

TEST(EnsureParentFolder, ExistingFolderKeepsItsMode) {
  TempFolder dir;
  const std::string folder = dir / "shared";
  std::filesystem::create_directory(folder);
  // 0755 differs from 0700, so a rewritten mode would show.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(EnsureParentFolder(folder + "/settings.ini"));
  EXPECT_EQ(ModeOf(folder), 0755u);
}

TEST(EnsureParentFolder, FileInPlaceOfFolderFails) {
  TempFolder dir;
  WriteBytes(dir / "plainfile", "x");
  EXPECT_FALSE(EnsureParentFolder(dir / "plainfile/settings.ini"));
  // The file blocks the path even when it sits two levels above the target.
  EXPECT_FALSE(EnsureParentFolder(dir / "plainfile/deeper/settings.ini"));
}

TEST(EnsureParentFolder, BareFileNameNeedsNoFolder) {
  // A name with no folder part has nothing to create and still succeeds.
  EXPECT_TRUE(EnsureParentFolder("settings.ini"));
}

}  // namespace
}  // namespace pellix
