#pragma once
// The running proxy's pid, kept where the settings tool finds it: a save can
// then ask that proxy to read the settings again (SIGHUP) instead of telling
// the user to restart it. One file per settings file, so that proxies of
// other settings files (another XDG_CONFIG_HOME) are never signalled.

#include <optional>
#include <string>

namespace pellix {

// Where a proxy reading settingsPath keeps its pid:
// $XDG_RUNTIME_DIR/oauth_pellix/<MD5 of the settings path>.pid, or, with no
// usable XDG_RUNTIME_DIR (unset, empty or relative), oauth_pellix.pid beside
// the settings file.
std::string PidFilePath(const std::string& settingsPath);

// The pid a file names when it is a live oauth_pellix of this user; nullopt
// when the file is missing or stale (the process is gone, runs another
// program, or belongs to another user).
std::optional<long> RunningProxy(const std::string& settingsPath);

// Held by the proxy while it listens: writes this process's pid when made,
// replacing a stale file, and removes the file when destroyed if it still
// names this process.
class PidFile {
 public:
  // pidFilePath: PidFilePath of the settings, taken before anything changes
  // XDG_RUNTIME_DIR (GivePrivateRuntimeFolder), as the settings tool sees it.
  explicit PidFile(std::string pidFilePath);
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // False when the file could not be written: a save then finds no proxy.
  bool Written() const { return written_; }

 private:
  std::string path_;
  bool written_ = false;
};

// Sets XDG_RUNTIME_DIR, where it is unset, to the private folder Qt would
// fall back to (/tmp/runtime-<user>, mode 0700), made when missing: Qt then
// starts without its warning about the variable. Leaves it unset when that
// folder is not this user's alone.
void GivePrivateRuntimeFolder();

// What a save tells the user, after asking the proxy on settingsPath to
// reload (SIGHUP) when one runs: "Saved <path>; the running proxy reloaded
// it." or "Saved <path>; start the proxy to use it."
std::string ApplySavedSettings(const std::string& settingsPath);

}  // namespace pellix
