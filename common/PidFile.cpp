#include "common/PidFile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/Md5.h"
#include "common/UserPaths.h"

#ifndef _WIN32
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pellix {

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// The name the kernel keeps for the proxy's process (/proc/PID/comm): the
// file name it was started from, cut to 15 bytes.
constexpr std::string_view kProxyProgram = "oauth_pellix";

std::optional<long> PidIn(const std::string& path) {
  std::ifstream file(path);
  long pid = 0;
  if (!(file >> pid) || pid <= 1) return std::nullopt;
  return pid;
}

// A live process of this user started as oauth_pellix. comm comes first:
// after a rebuild the exe link reads "... (deleted)". The exe link finds a
// proxy started through a link of another name.
bool IsOurProxy(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::ifstream commFile(proc + "/comm");
  std::string comm;
  std::getline(commFile, comm);
  if (comm == kProxyProgram) return true;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc + "/exe", ec);
  return !ec && exe.filename() == kProxyProgram;
}

#endif

}  // namespace

std::string PidFilePath(const std::string& settingsPath) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return (fs::path(runtime) / "oauth_pellix" / (Md5Hex(settingsPath.c_str()) + ".pid")).string();
  }
  return (fs::path(settingsPath).parent_path() / "oauth_pellix.pid").string();
}

#ifdef _WIN32

std::optional<long> RunningProxy(const std::string&) {
  return std::nullopt;
}

PidFile::PidFile(std::string) {}
PidFile::~PidFile() = default;

void GivePrivateRuntimeFolder() {}

std::string ApplySavedSettings(const std::string& settingsPath) {
  return "Saved " + settingsPath + "; start the proxy to use it.";
}

#else

std::optional<long> RunningProxy(const std::string& settingsPath) {
  const std::optional<long> pid = PidIn(PidFilePath(settingsPath));
  if (!pid || !IsOurProxy(*pid)) return std::nullopt;
  return pid;
}

PidFile::PidFile(std::string pidFilePath) : path_(std::move(pidFilePath)) {
  if (!EnsureParentFolder(path_)) return;
  // Written beside and renamed over: a reader never sees half a number.
  const std::string partial = path_ + "." + std::to_string(::getpid());
  {
    std::ofstream file(partial, std::ios::trunc);
    file << ::getpid() << '\n';
    if (!file.flush()) {
      std::error_code ec;
      fs::remove(partial, ec);
      return;
    }
  }
  std::error_code ec;
  fs::rename(partial, path_, ec);
  if (ec) {
    fs::remove(partial, ec);
    return;
  }
  written_ = true;
}

PidFile::~PidFile() {
  // A later proxy on the same settings may have taken the file over.
  if (!written_ || PidIn(path_) != ::getpid()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

void GivePrivateRuntimeFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return;
  }
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr || user->pw_name == nullptr) return;
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/runtime-" + user->pw_name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  // Another user's folder, or one others may enter, is no private folder.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

std::string ApplySavedSettings(const std::string& settingsPath) {
  const std::optional<long> pid = RunningProxy(settingsPath);
  if (pid && ::kill(static_cast<pid_t>(*pid), SIGHUP) == 0) {
    return "Saved " + settingsPath + "; the running proxy reloaded it.";
  }
  return "Saved " + settingsPath + "; start the proxy to use it.";
}

#endif

}  // namespace pellix
