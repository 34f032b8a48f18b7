#include "proxy/engine/SendLog.h"

#include "common/UserPaths.h"

#ifdef _WIN32
#include <QFile>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pellix::proxy {

#ifdef _WIN32

SendLog::~SendLog() = default;

bool SendLog::Open() {
  return !path_.empty();
}

bool SendLog::Replace(const std::vector<std::string>& texts) {
  if (!Open()) return false;
  EnsureParentFolder(path_);
  QFile file(QFile::decodeName(path_.c_str()));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const std::string& text : texts) file.write(text.data(), qint64(text.size()));
  return true;
}

#else

SendLog::~SendLog() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool SendLog::Open() {
  if (descriptor_ >= 0) {
    // Still the file at the path? One removed or renamed away is let go.
    struct stat status {};
    if (::fstat(descriptor_, &status) == 0 && status.st_nlink > 0) {
      size_ = status.st_size;
      return true;
    }
    ::close(descriptor_);
    descriptor_ = -1;
  }
  if (path_.empty()) return false;
  EnsureParentFolder(path_);
  // O_NOFOLLOW: a symbolic link in the log's place fails instead of sending the
  // signed request wherever it points; O_NONBLOCK: a FIFO there fails instead
  // of blocking the proxy.
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      ((status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return false;
  }
  descriptor_ = fd;
  size_ = status.st_size;
  return true;
}

bool SendLog::Replace(const std::vector<std::string>& texts) {
  if (!Open()) return false;
  std::vector<iovec> pieces;
  pieces.reserve(texts.size());
  std::size_t total = 0;
  for (const std::string& text : texts) {
    pieces.push_back({const_cast<char*>(text.data()), text.size()});
    total += text.size();
  }
  // Written over the old texts from the start, then cut to length: one
  // request's texts whole, and no blocks freed and found again per request.
  bool written = true;
  std::size_t done = 0;
  std::size_t first = 0;
  while (done < total) {
    const ssize_t n = ::pwritev(descriptor_, pieces.data() + first,
                                static_cast<int>(pieces.size() - first), off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
    // Drop the pieces that went whole, and the part of the next that went.
    std::size_t left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  // Cut to length, or to nothing after a failed write; a file no longer than
  // the texts (most requests are as long as the last) has nothing to cut.
  const bool cut = !written || size_ > static_cast<std::int64_t>(total);
  if (cut && ::ftruncate(descriptor_, off_t(written ? total : 0)) != 0) written = false;
  return written;
}

#endif

}  // namespace pellix::proxy
