#pragma once
// Where the fixed Windows paths "c:/user/..." live on this platform.

#include <string>
#include <string_view>

namespace pellix {

// On Windows the path as written; elsewhere the same file name inside
// $XDG_CONFIG_HOME/oauth_pellix (default ~/.config/oauth_pellix). Following
// the XDG base-directory rules, an unset, empty or relative XDG_CONFIG_HOME
// counts as unset. Both programs map the drive letter's case away, so the
// proxy's "C:/user/..." and the tool's "c:/user/..." name one file.
std::string MapUserPath(std::string_view windowsPath);

// Creates the folder holding path (mode 0700 on POSIX, missing parents too)
// when it is missing; an existing folder keeps its mode. Returns false when it
// cannot be created or something other than a folder stands in its place.
// On Windows it only checks that the folder exists: "c:/user" is never created.
bool EnsureParentFolder(const std::string& path);

inline constexpr std::string_view kSettingsWindowsPath = "C:/user/mornel_pellix.ini";
inline constexpr std::string_view kSendLogWindowsPath = "c:/user/log.txt";

}  // namespace pellix
