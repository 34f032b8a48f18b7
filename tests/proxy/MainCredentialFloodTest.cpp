// The proxy program under a flood of connections without a credential: each
// is refused as soon as its header block has come, and the bodies that follow
// do not grow the program's memory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/proxy/ProxyProgram.h"

namespace pellix::proxy {
namespace {

// The resident set of a process, in KiB; -1 when it cannot be read.
long ResidentKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).simplified().split(' ').front().toLong();
  }
  return -1;
}

// A blocking loopback connection, or -1.
int ConnectTo(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// What comes until the local reply's XML ends (or the connection does).
std::string ReadReply(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char chunk[4096];
  while (reply.find("</hash>\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  return reply;
}

// 400 connections send a header block without a credential, get their 401
// before any body byte, then send a 1 MiB body each in pieces: the program's
// resident set stays within 16 MiB of what it was before them.
TEST_F(ProxyProgramTest, AFloodWithoutCredentialLeavesTheMemoryFlat) {
  constexpr int kClients = 400;
  constexpr std::size_t kBody = 1024 * 1024;
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr long kAllowedKiB = 16 * 1024;
  ASSERT_NO_FATAL_FAILURE(
      WriteSettings(ProgramUserSection() +
                    "[SYSTEM]\r\nPORT=0\r\nAPI_URL=http://127.0.0.1:9\r\nROUTE=passthrough\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const quint16 port = WaitForListeningPort();
  ASSERT_NE(port, 0) << errors_.toStdString();

  // Appended piece by piece: GCC 12 at -O2 misreads the chain of operator+ as
  // a copy out of bounds (-Warray-bounds, GCC bug 105329).
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: ";
  head += std::to_string(kBody);
  head += "\r\n\r\n";
  // One refusal first, so what every request needs once is in place.
  const int first = ConnectTo(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAll(first, head));
  ASSERT_EQ(ReadReply(first).rfind("HTTP/1.1 401", 0), 0u);
  ::close(first);
  const long idle = ResidentKiB(proxy_.processId());
  ASSERT_GT(idle, 0);

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
    ASSERT_TRUE(SendAll(fd, head));
  }
  for (int fd : clients) {
    const std::string reply = ReadReply(fd);
    ASSERT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  }
  long most = ResidentKiB(proxy_.processId());
  const std::string piece(kPiece, 'b');
  for (std::size_t sent = 0; sent < kBody; sent += kPiece) {
    for (int fd : clients) ASSERT_TRUE(SendAll(fd, piece));
    most = std::max(most, ResidentKiB(proxy_.processId()));
  }
  for (int fd : clients) ::close(fd);
  EXPECT_LE(most - idle, kAllowedKiB) << "idle " << idle << " KiB, most " << most << " KiB";
}

}  // namespace
}  // namespace pellix::proxy
