// Lines gathered for stderr and the ways a process ends: each death test's
// child gathers a line and ends by one of them, and the line must come out,
// before whatever the ending writes itself, with the ending's own status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QtGlobal>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "proxy/engine/CleanStop.h"
#include "proxy/engine/StderrLog.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

constexpr char kLine[] = "gathered line\n";

struct EndingCase {
  const char* name;
  void (*end)();
  int signalNumber;  // the signal that ends it; 0: it exits with exitCode
  int exitCode;
  const char* written;  // what the ending writes after the line, if anything (a regex)
};

class StderrLogEndingTest : public testing::TestWithParam<EndingCase> {
 protected:
  // The test program runs Qt's threads; a forked child could inherit a lock held.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(StderrLogEndingTest, GatheredLineLeavesFirst) {
  const EndingCase& c = GetParam();
  const auto endedAsExpected = [&c](int status) {
    return c.signalNumber != 0 ? WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber
                               : WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode;
  };
  EXPECT_EXIT(
      {
        InstallStderrLog();
        GatherStderr(kLine);
        c.end();
      },
      endedAsExpected, std::string(kLine) + c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, StderrLogEndingTest,
    testing::Values(EndingCase{"Abort", [] { std::abort(); }, SIGABRT, 0, ""},
                    EndingCase{"Terminate", [] { std::terminate(); }, SIGABRT, 0, ""},
                    EndingCase{"QtFatalMessage", [] { qFatal("the fatal message"); }, SIGABRT, 0,
                               "the fatal message"},
                    // A fault: the handler returns and the instruction faults again.
                    EndingCase{"Trap", [] { __builtin_trap(); }, SIGILL, 0, ""},
                    EndingCase{"Exit", [] { std::exit(3); }, 0, 3, ""},
                    EndingCase{"QuickExit", [] { std::quick_exit(4); }, 0, 4, ""},
                    EndingCase{"SecondStopSignal",
                               [] {
                                 auto stop = CleanStop::Install();
                                 if (!stop) std::_Exit(99);
                                 std::raise(SIGINT);
                                 std::raise(SIGTERM);
                               },
                               SIGTERM, 0, "oauth_pellix: second signal; ending at once\n"}),
    test::CaseName());

// The lines of the test below, in their order, as a regex.
std::string EveryLineInOrder() {
  std::string lines = "(^|\n)";
  for (int i = 0; i < 100; ++i) lines += std::to_string(i) + "x+\n";
  return lines + kLine;
}

// A full buffer leaves before the line that does not fit, so none is lost and
// the order stays.
TEST(StderrLogTest, FullBufferLeavesBeforeTheNextLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallStderrLog();
        const std::string filler(1000, 'x');
        for (int i = 0; i < 100; ++i) GatherStderr(std::to_string(i) + filler + "\n");
        GatherStderr(kLine);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), EveryLineInOrder());
}

}  // namespace
}  // namespace pellix::proxy
