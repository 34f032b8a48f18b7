// The proxy program ended while a line it has gathered for stderr is not yet
// written: the line still reaches stderr, and the process ends as the signal
// would have ended it. The line is a refusal the program logs before its
// reply; the program is stopped (SIGSTOP) as soon as the reply is in, and the
// ending signal is sent only once its stderr file shows the line is missing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

#include "tests/proxy/ProxyProgram.h"
#include "tests/support/LocalClient.h"
#include "tests/support/NamedCases.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using test::LocalClient;
using test::PrintTo;
using test::WaitUntil;

// Refused at once with 411, logged before the reply, and the connection closed.
const QByteArray kChunkedPost =
    "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

struct EndingCase {
  const char* name;
  std::vector<int> signalNumbers;  // sent in this order while the program is stopped
  int endedBy;                     // the signal that ends it; 0: it exits with 0
};

class GatheredLineTest : public ProxyProgramTest, public testing::WithParamInterface<EndingCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
    // No core file from the signals that dump one.
    proxy_.setChildProcessModifier([] {
      const rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
    });
    stderrFile_ = config_.FilePath(QStringLiteral("stderr.log"));
    // AddressSanitizer's own handlers for these would print a report and exit
    // with 1; the release program has none.
    extraEnvironment_ << QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS") +
                             QStringLiteral(":handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    QRegularExpressionMatch match;
    ASSERT_TRUE(Poll([&] {
      match = listening.match(QString::fromLocal8Bit(Written()));
      return match.hasMatch() || finished_;
    }));
    ASSERT_TRUE(match.hasMatch()) << Written().toStdString();
    port_ = static_cast<quint16>(match.captured(1).toUInt());
  }

  // A file and /proc send no event to wake the wait: a timer does, to look again.
  static bool Poll(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(1);
    return WaitUntil(done);
  }

  QByteArray Written() const {
    QFile file(stderrFile_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Waits until the stopped program is seen stopped, so it writes nothing more.
  bool WaitStopped() const {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(proxy_.processId()));
    return Poll([&] {
      if (!stat.open(QIODevice::ReadOnly)) return false;
      const QByteArray text = stat.readAll();
      stat.close();
      // The state follows the command's closing parenthesis.
      const qsizetype close = text.lastIndexOf(')');
      return close >= 0 && text.mid(close + 2, 1) == "T";
    });
  }

  quint16 port_ = 0;
};

TEST_P(GatheredLineTest, ReachesStderrAndTheProgramEndsAsTheSignalEndsIt) {
  const EndingCase& c = GetParam();
  // A flush may come between the reply and the stop: then the next refusal.
  int refusals = 0;
  bool gathered = false;
  for (int attempt = 0; attempt < 20 && !gathered; ++attempt) {
    LocalClient client(port_);
    client.Send(kChunkedPost);
    ASSERT_TRUE(client.WaitClosed());
    ASSERT_TRUE(client.data.startsWith("HTTP/1.1 411 ")) << client.data.toStdString();
    Signal(SIGSTOP);
    ASSERT_TRUE(WaitStopped());
    ++refusals;
    gathered = Written().count("refused: ") < refusals;
    if (!gathered) Signal(SIGCONT);
  }
  ASSERT_TRUE(gathered) << "every refusal was written before the program stopped";

  for (int signalNumber : c.signalNumbers) Signal(signalNumber);
  Signal(SIGCONT);
  ASSERT_TRUE(WaitFinished());

  const QByteArray written = Written();
  EXPECT_EQ(written.count("refused: "), refusals) << written.toStdString();
  if (c.endedBy == 0) {
    EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proxy_.exitCode(), 0) << written.toStdString();
  } else {
    EXPECT_EQ(proxy_.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(proxy_.exitCode(), c.endedBy) << written.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, GatheredLineTest,
    testing::Values(EndingCase{"SIGSEGV", {SIGSEGV}, SIGSEGV},
                    EndingCase{"SIGBUS", {SIGBUS}, SIGBUS}, EndingCase{"SIGFPE", {SIGFPE}, SIGFPE},
                    EndingCase{"SIGILL", {SIGILL}, SIGILL},
                    // Where abort(), std::terminate and Qt's fatal messages end.
                    EndingCase{"SIGABRT", {SIGABRT}, SIGABRT},
                    EndingCase{"SIGQUIT", {SIGQUIT}, SIGQUIT},
                    EndingCase{"SIGUSR1", {SIGUSR1}, SIGUSR1},
                    // The first begins a clean stop, the second ends the program at once.
                    EndingCase{"SecondStopSignal", {SIGINT, SIGTERM}, SIGTERM},
                    EndingCase{"CleanStop", {SIGTERM}, 0}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
