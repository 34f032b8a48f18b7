#include "tests/support/Terminal.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellix::test {

bool ReadUntil(int master, std::string& screen, std::size_t from, std::string_view until) {
  while (screen.find(until, from) == std::string::npos) {
    pollfd ready{master, POLLIN, 0};
    // A safety net for a hung program, not a pace: the answer comes at once.
    if (::poll(&ready, 1, 30000) <= 0) return false;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has closed its side
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                          const QProcessEnvironment& environment,
                          const std::vector<std::string>& prompts,
                          const std::vector<std::string>& answers) {
  // Everything the child needs is made before the fork: Qt runs threads here.
  std::vector<std::string> entries;
  for (const QString& key : environment.keys()) {
    entries.push_back((key + "=" + environment.value(key)).toStdString());
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  TerminalRun run;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::size_t from = run.screen.size();
    if (!ReadUntil(master, run.screen, from, prompts[i])) break;
    // Ctrl-D on an empty line ends the input. Typed only once the prompt
    // shows, since turning echo off drops what was typed ahead.
    const std::string typed = i < answers.size() ? answers[i] + "\n" : "\x04";
    (void)!::write(master, typed.data(), typed.size());
    if (i >= answers.size()) break;
  }
  ReadUntil(master, run.screen, 0, "\x01never shown");
  ::close(master);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status))
    run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace pellix::test
