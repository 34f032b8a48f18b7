#pragma once
// A process the kernel knows by a name of the test's choosing (its comm is
// the file name it was started from): sleep, started through a symbolic link
// of that name. It stands for a running program that a pid file may name,
// and tells which signal ended it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace pellix::test {

class NamedProcess {
 public:
  // Starts sleep as folder/bin/name; Pid() is 0 when it could not be started.
  NamedProcess(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path link = folder / "bin" / name;
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    std::filesystem::create_symlink("/bin/sleep", link, ec);
    if (ec) return;
    const std::string path = link.string();
    // The pipe closes at the exec: from then on the process bears the name.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(path.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (child > 0) pid_ = child;
  }
  ~NamedProcess() {
    if (pid_ != 0) End(SIGKILL);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends signal (0: none, for one already sent) and waits for the end;
  // returns the signal that ended the process, 0 when it exited.
  int End(int signal = 0) {
    if (pid_ == 0) return 0;
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return done > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace pellix::test
