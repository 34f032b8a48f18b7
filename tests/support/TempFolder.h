#pragma once
// A fresh folder per test, removed with everything in it afterwards, and the
// file and process-state helpers the tests around it use.

#include <sys/types.h>

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

namespace pellix::test {

class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  // False when no folder could be made; every path then is empty.
  bool Valid() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // The same for the Qt side.
  QString Path() const { return QString::fromStdString(path_.string()); }
  QString FilePath(const QString& name) const;

 private:
  std::filesystem::path path_;
};

void WriteBytes(const std::string& path, const std::string& bytes);
std::optional<std::string> ReadBytes(const std::string& path);
// The permission bits, or 0xFFFFFFFF when the path cannot be read.
unsigned ModeOf(const std::string& path);

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  mode_t old_;
};

}  // namespace pellix::test
