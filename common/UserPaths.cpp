#include "common/UserPaths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellix {

namespace fs = std::filesystem;

#ifdef _WIN32

std::string MapUserPath(std::string_view windowsPath) {
  return std::string(windowsPath);
}

bool EnsureParentFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  return folder.empty() || fs::is_directory(folder, ec);
}

#else

namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // No HOME (a service or a stripped environment): ask the user database.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

// The XDG base-directory rules: "If $XDG_CONFIG_HOME is either not set or
// empty, a default equal to $HOME/.config should be used", and relative paths
// in these variables are invalid and must be ignored.
fs::path ConfigHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  const std::string home = HomeFolder();
  return home.empty() ? fs::path(".config") : fs::path(home) / ".config";
}

// The Windows path may use either slash.
std::string_view FileNameOf(std::string_view windowsPath) {
  const std::size_t slash = windowsPath.find_last_of("/\\");
  return slash == std::string_view::npos ? windowsPath : windowsPath.substr(slash + 1);
}

bool MakeFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may only take bits away; set 0700 exactly, as XDG asks.
    return ::chmod(folder.c_str(), 0700) == 0;
  }
  struct stat st {};
  // EEXIST: a folder made meanwhile is fine, a file in its place is not.
  return errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string MapUserPath(std::string_view windowsPath) {
  return (ConfigHome() / "oauth_pellix" / FileNameOf(windowsPath)).string();
}

bool EnsureParentFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  // Make the missing folders from the outermost in.
  fs::path missing;
  for (const fs::path& part : folder) {
    missing /= part;
    if (part == "/" || part.empty()) continue;
    if (::stat(missing.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (!MakeFolder(missing)) return false;
  }
  return true;
}

#endif

}  // namespace pellix
