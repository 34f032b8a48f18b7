// The proxy program and its descriptor limit: it raises the soft limit to the
// hard one at start, and once descriptors run out it stops accepting instead
// of spinning on a listening socket that stays readable, and takes clients
// again once some are freed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <memory>
#include <vector>

#include "common/Base64.h"
#include "tests/proxy/ProxyProgram.h"
#include "tests/support/LocalClient.h"
#include "tests/support/Programs.h"
#include "tests/support/QtWait.h"
#include "tests/support/TestPki.h"

namespace pellix::proxy {
namespace {

using test::LocalClient;
using test::WaitUntil;

// The soft and hard "Max open files" of a process.
std::pair<QByteArray, QByteArray> OpenFilesLimit(qint64 pid) {
  QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
  if (!limits.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : limits.readAll().split('\n')) {
    if (!line.startsWith("Max open files")) continue;
    const QList<QByteArray> fields = line.mid(14).simplified().split(' ');
    if (fields.size() >= 2) return {fields[0], fields[1]};
  }
  return {};
}

// User and system CPU time of a process, in clock ticks.
long long CpuTicks(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = stat.readAll();
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the line, the 12th and 13th after it.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  return fields[11].toLongLong() + fields[12].toLongLong();
}

// A post with a wrong credential gets the proxy's own 401.
bool RefusedPostIsAnswered(quint16 port) {
  LocalClient client(port);
  client.Send("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
              QByteArray::fromStdString(Base64Text("user:wrong")) +
              "\r\nContent-Length: 1\r\n\r\nx");
  return WaitUntil([&] { return client.data.startsWith("HTTP/1.1 401"); });
}

int OpenDescriptors(qint64 pid) {
  return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                              .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
                              .size());
}

TEST_F(ProxyProgramTest, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  ProgramStart start;
  start.descriptorLimit = 256;
  ASSERT_NO_FATAL_FAILURE(StartProgram(start));
  ASSERT_NE(WaitForListeningPort(), 0) << errors_.toStdString();

  const auto [soft, hard] = OpenFilesLimit(proxy_.processId());
  EXPECT_FALSE(soft.isEmpty());
  EXPECT_EQ(soft, hard);
}

TEST_F(ProxyProgramTest, OutOfDescriptorsItWaitsWithoutSpinningAndServesAgain) {
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const quint16 port = WaitForListeningPort();
  ASSERT_NE(port, 0) << errors_.toStdString();

  // One refused post first, its connection's end handled too: the paths a
  // client takes have run once before descriptors run out. UBSan's first check
  // of a type at a call opens a pipe to probe the vtable, which fails with
  // EMFILE and reads as an invalid vptr.
  const qint64 pid = proxy_.processId();
  const int before = OpenDescriptors(pid);
  ASSERT_TRUE(RefusedPostIsAnswered(port)) << errors_.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) <= before; }));

  // A few descriptors to spare, far fewer than the clients to come; its
  // connection cap was set at start for a far larger limit.
  const rlim_t tight = static_cast<rlim_t>(OpenDescriptors(pid) + 4);
  const rlimit limit{tight, tight};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(std::make_unique<LocalClient>(port));
  ASSERT_TRUE(WaitForLine("descriptors used up (")) << errors_.toStdString();

  // One second of idleness is the measurement itself.
  const long long ticks = CpuTicks(pid);
  QEventLoop idle;
  QTimer::singleShot(1000, &idle, &QEventLoop::quit);
  idle.exec();
  const long long spent = CpuTicks(pid) - ticks;
  ASSERT_GE(ticks, 0);
  // A spinning proxy spends nearly the whole second.
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 5) << spent << " ticks";
  EXPECT_EQ(errors_.count("descriptors used up"), 1) << errors_.toStdString();

  clients.clear();
  EXPECT_TRUE(RefusedPostIsAnswered(port)) << errors_.toStdString();
}

// The TLS port runs out of descriptors as the plain one does: it stops
// accepting with one line, and takes clients again once some are freed.
TEST_F(ProxyProgramTest, TlsPortOutOfDescriptorsServesAgainOnceSomeAreFreed) {
  test::TestPki pki;
  ASSERT_TRUE(pki.MakeCa() && pki.MakeServer("proxy", "IP:127.0.0.1")) << pki.Errors();
  // A port the kernel has just handed out and taken back.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 tlsPort = probe.serverPort();
  probe.close();
  ASSERT_NO_FATAL_FAILURE(WriteSettings(
      ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nLISTEN=127.0.0.1\r\nTLS_PORT=" +
      QByteArray::number(tlsPort) + "\r\nTLS_CERT=" + pki.Path("proxy.pem").toLocal8Bit() +
      "\r\nTLS_KEY=" + pki.Path("proxy.key").toLocal8Bit() + "\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NE(WaitForListeningPort(), 0) << errors_.toStdString();
  const auto refusedOverTls = [&] {
    const test::CurlResult result = test::RunCurlWith(
        test::CurlTransferOptions() +
        QStringList{"--cacert", pki.CaFile(), "-u", "user:wrong", "-d", "status=x",
                    QStringLiteral("https://127.0.0.1:%1/1/statuses/update.xml").arg(tlsPort)});
    return result.output.startsWith("HTTP/1.1 401");
  };

  // As above: every path runs once before descriptors run out.
  const qint64 pid = proxy_.processId();
  const int before = OpenDescriptors(pid);
  ASSERT_TRUE(refusedOverTls()) << errors_.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) <= before; }));
  const rlim_t tight = static_cast<rlim_t>(OpenDescriptors(pid) + 4);
  const rlimit limit{tight, tight};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(std::make_unique<LocalClient>(tlsPort));
  ASSERT_TRUE(WaitForLine("the TLS port stops accepting until a descriptor is free ("))
      << errors_.toStdString();
  clients.clear();
  EXPECT_TRUE(refusedOverTls()) << errors_.toStdString();
}

}  // namespace
}  // namespace pellix::proxy
