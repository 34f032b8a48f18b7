#pragma once
// Where the fixed Windows paths "c:/user/..." live on this platform.

#include <string>
#include <string_view>

namespace pellix {

// On Windows the path as written; elsewhere the same file name inside
// $XDG_CONFIG_HOME/oauth_pellix (default ~/.config/oauth_pellix).
std::string MapUserPath(std::string_view windowsPath);

// Creates the folder holding path (mode 0700 on POSIX) when it is missing.
// Returns false when it cannot be created.
bool EnsureParentFolder(const std::string& path);

inline constexpr std::string_view kSettingsWindowsPath = "C:/user/mornel_pellix.ini";
inline constexpr std::string_view kSendLogWindowsPath = "c:/user/log.txt";

}  // namespace pellix
