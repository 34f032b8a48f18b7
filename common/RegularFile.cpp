/*
 * Reads a person-named file whole, or replaces it as one step, with a separate Windows and POSIX
 * version of each. On POSIX, ReadRegularFile opens without blocking, uses fstat to refuse anything
 * but a regular file, and reads in 16 KiB chunks until end of file. ReplaceRegularFile writes a
 * temporary file in the target's folder and renames it over the target. On POSIX a FileDescriptor
 * owns each descriptor, so every return closes it, and the folder is synced after the rename.
 * Every failure comes back as an Error text for a person.
 */
#include "common/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <fstream>
#include <iterator>
#include <system_error>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellix {

namespace {

constexpr const char* kNotAFile = "it is not a file";

}  // namespace

#ifdef _WIN32

Result<std::string> ReadRegularFile(const std::string& path) {
  std::error_code ec;
  // When the check itself fails, that error's message is given; a path that exists but is not a
  // regular file gets the plain reason.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error{ec ? ec.message() : std::string(kNotAFile)};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::strerror(errno)};
  // Binary mode keeps every byte as stored, newlines and NULs included.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error{"read failed"};
  return content;
}

#else

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error{std::strerror(errno)};
  struct stat status {};
  // fstat on the open descriptor checks the file actually opened, even if the path is swapped
  // after open.
  if (::fstat(fd, &status) != 0) {
    // errno is copied before close, which may change it.
    const int error = errno;
    ::close(fd);
    return Error{std::strerror(error)};
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Error{kNotAFile};
  }
  std::string content;
  // The size is only a hint: the loop reads until read returns 0, so a file that changes while
  // being read still comes back as read.
  content.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return Error{std::strerror(error)};
    }
  }
  ::close(fd);
  return content;
}

#endif

namespace fs = std::filesystem;

#ifdef _WIN32

Status ReplaceRegularFile(const std::string& path, const std::string& content) {
  const fs::path target = path;
  // "settings.ini" becomes "settings.ini.tmp"; a leftover file of that name is truncated.
  const fs::path temp = fs::path(target).concat(".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return Error{"cannot write " + temp.string()};
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error{"cannot rename over " + target.string() + ": " + ec.message()};
  }
  return {};
}

#else

namespace {

// Owns one descriptor. Close sets it to -1 before closing, so the destructor's later Close does
// nothing, and it returns false only when close fails.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  int get() const { return fd_; }
  bool Close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked: with 10 bytes and a return of 6, the next pass writes the
// remaining 4.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status ReplaceRegularFile(const std::string& path, const std::string& content) {
  const fs::path target = path;
  struct stat before {};
  // No previous file (or stat fails): the new file keeps mkstemp's 0600.
  const struct stat* previous = ::stat(path.c_str(), &before) == 0 ? &before : nullptr;
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  // For "dir/settings.ini" the template is "dir/.settings.ini.XXXXXX". mkstemp rewrites the X's in
  // place, hence the mutable string. Staying in the same folder keeps the rename within one file
  // system.
  std::string temp = target.parent_path() / name;
  // mkstemp creates the file with mode 0600: the file holds OAuth secrets.
  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return Error{"cannot create a file beside " + target.string()};
  bool ok = true;
  if (previous != nullptr) {
    // The replacement keeps the old file's mode and, where allowed, its owner.
    ok = ::fchmod(fd.get(), previous->st_mode & 07777) == 0;
    // chown is tried only when owner or group differ; its failure is ignored.
    if (ok && (previous->st_uid != ::geteuid() || previous->st_gid != ::getegid())) {
      (void)!::fchown(fd.get(), previous->st_uid, previous->st_gid);
    }
  }
  ok = ok && WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  // Close runs before ok is tested, so the descriptor is closed even after a failed write, and a
  // failed close fails the save.
  ok = fd.Close() && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return Error{"cannot write " + target.string()};
  }
  // Make the rename itself durable.
  FileDescriptor folder(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new contents are already synced, so a failure here does not fail the save.
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

#endif

}  // namespace pellix
