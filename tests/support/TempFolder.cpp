/*
 * Makes a uniquely named temporary folder, restores permissions before removing it, and wraps
 * small file reads and writes plus scoped changes to the environment and umask, each undone by its
 * destructor.
 */
#include "tests/support/TempFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pellix::test {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellix-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // A test may have taken away write or search permission somewhere inside.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so links are skipped to leave their targets alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // The error code keeps removal from throwing in a destructor.
  std::filesystem::remove_all(path_, ec);
}

QString TempFolder::FilePath(const QString& name) const {
  return QString::fromStdString((path_ / name.toStdString()).string());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  // Keeps the permission bits and the setuid, setgid and sticky bits: a regular file's 0100644
  // yields 0644.
  return st.st_mode & 07777u;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied, since setenv may change or free what getenv pointed to.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
  ::umask(old_);
}

}  // namespace pellix::test
