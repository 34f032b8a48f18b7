// Taking over SIGTERM and SIGINT inside the test process: a set-up that fails
// leaves nothing behind, and one that succeeds turns a signal into
// stopRequested.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <string>

#include "proxy/engine/CleanStop.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using test::WaitUntil;

// A signal reaches the stop that is installed.
void ExpectSignalArrives(CleanStop& stop, int signalNumber) {
  int received = 0;
  const QMetaObject::Connection connection = QObject::connect(
      &stop, &CleanStop::stopRequested, [&received](int number) { received = number; });
  ASSERT_EQ(std::raise(signalNumber), 0);
  EXPECT_TRUE(WaitUntil([&] { return received != 0; }));
  EXPECT_EQ(received, signalNumber);
  QObject::disconnect(connection);
}

TEST(CleanStopInstallTest, NoDescriptorLeftFailsTheSetUpAndLeavesNothingBehind) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;  // every descriptor a new socket pair could take is above it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  Result<std::unique_ptr<CleanStop>> failed = CleanStop::Install();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("socketpair: ", 0), 0u) << failed.error();

  // Nothing of the failed attempt stands in the way of the next one.
  Result<std::unique_ptr<CleanStop>> installed = CleanStop::Install();
  ASSERT_TRUE(installed) << installed.error();
  ExpectSignalArrives(**installed, SIGTERM);
}

TEST(CleanStopInstallTest, SecondSetUpFailsAndTheFirstStillStops) {
  Result<std::unique_ptr<CleanStop>> first = CleanStop::Install();
  ASSERT_TRUE(first) << first.error();
  Result<std::unique_ptr<CleanStop>> second = CleanStop::Install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "SIGTERM and SIGINT are already taken over");
  ExpectSignalArrives(**first, SIGINT);
}

}  // namespace
}  // namespace pellix::proxy
