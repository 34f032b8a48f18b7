#pragma once
// A program run on a pseudo-terminal, as a person at a terminal runs it: each
// answer is typed once its prompt has shown, then the input ends (Ctrl-D).

#include <QProcessEnvironment>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::test {

struct TerminalRun {
  int exitCode = -1;
  std::string screen;  // everything the terminal showed, echo included
};

// Reads from the terminal until `until` has shown since `from`, or the
// program has closed it. False on the latter.
bool ReadUntil(int master, std::string& screen, std::size_t from, std::string_view until);

// prompts: every question's; answers: the first of them answered, after
// which the input ends at the next prompt.
TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                          const QProcessEnvironment& environment,
                          const std::vector<std::string>& prompts,
                          const std::vector<std::string>& answers);

}  // namespace pellix::test
