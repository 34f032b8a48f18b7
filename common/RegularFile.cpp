#include "common/RegularFile.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <filesystem>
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
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error{ec ? ec.message() : std::string(kNotAFile)};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::strerror(errno)};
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
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{std::strerror(error)};
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Error{kNotAFile};
  }
  std::string content;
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

}  // namespace pellix
