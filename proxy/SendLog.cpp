/*
 * Writes the send log by replacing the file's content with the given texts in order. On Windows a
 * QFile is opened for write with truncation. Elsewhere the file is opened with POSIX calls,
 * checked to be a regular file, set to mode 0600, and written in a loop that handles partial
 * writes. Each version first makes sure the parent folder exists, and each returns false for an
 * empty path or a failed open.
 */
#include "proxy/SendLog.h"

#include "common/UserPaths.h"

#ifdef _WIN32
#include <QFile>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pellix::proxy {

#ifdef _WIN32

bool WriteSendLog(const std::string& path, const std::vector<std::string>& texts) {
  if (path.empty()) return false;
  EnsureParentFolder(path);
  QFile file(QFile::decodeName(path.c_str()));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const std::string& text : texts) file.write(text.data(), qint64(text.size()));
  return true;
}

#else

// Returns true only if every byte of every text was written; an empty texts vector leaves the file
// truncated to zero bytes and returns true.
bool WriteSendLog(const std::string& path, const std::vector<std::string>& texts) {
  if (path.empty()) return false;
  EnsureParentFolder(path);
  // O_NOFOLLOW: a symbolic link in the log's place fails instead of sending the
  // signed request wherever it points; O_NONBLOCK: a FIFO there fails instead
  // of blocking the proxy.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // This catches a symbolic link (rejected by O_NOFOLLOW) and a FIFO with no reader (failing under
  // O_NONBLOCK).
  if (fd < 0) return false;
  struct stat status {};
  // The 0600 in open applies only when the file is created, and umask can narrow it, so fchmod
  // sets the mode on a file that already existed too; a directory or device fails the S_ISREG
  // test.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  // A failed text leaves the file truncated and holding whatever was written before the failure.
  bool written = true;
  for (const std::string& text : texts) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      // A write interrupted by a signal is retried with the same pointer and count.
      if (n < 0 && errno == EINTR) continue;
      // A zero return is treated as failure too, so the loop cannot spin forever without progress.
      if (n <= 0) {
        written = false;
        break;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return written;
}

#endif

}  // namespace pellix::proxy
