/*
 * Opens listening sockets with plain POSIX calls, one for each wanted address and all on one port,
 * and hands every accepted descriptor to onConnection. Listen calls Open, which first builds every
 * new socket, marking those it can take over from a reuse listener; only when all of them exist
 * does it move the kept descriptors over, close the old set and Watch the fresh ones, so a failed
 * Open changes nothing. Each socket's notifier calls AcceptPending, which on a descriptor shortage
 * disables every notifier until Resume.
 */
#include "proxy/engine/LocalListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace pellix::proxy {

namespace {

// One readiness event takes at most this many clients, so a burst cannot
// hold the thread from the exchanges already under way.
constexpr int kAcceptsPerEvent = 64;

}  // namespace

LocalListener::LocalListener(QObject* parent) : QObject(parent) {}

LocalListener::~LocalListener() {
  Close();
}

namespace {

// The descriptor and the port the kernel actually bound, which differs from the one asked for when
// that was 0.
struct Opened {
  int descriptor = -1;
  quint16 port = 0;
};

// A listening socket on address (none: every address) and port.
Result<Opened> OpenSocket(const std::optional<IpAddress>& address, quint16 port, int backlog,
                          int* failure) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Fills storage as IPv4 and returns AF_INET; host is in host byte order and is converted here.
  const auto useIpv4 = [&](std::uint32_t host) {
    storage = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(host);
    length = sizeof(sockaddr_in);
    return AF_INET;
  };
  int family = AF_INET6;
  if (address && address->IsV4()) {
    const auto& b = address->bytes;
    // The last four of the sixteen bytes are read big-endian into a host-order value: bytes 127,
    // 0, 0, 1 give 0x7F000001.
    family = useIpv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                     std::uint32_t{b[14]} << 8 | std::uint32_t{b[15]});
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    // With no address, sin6_addr stays zeroed from storage's initialisation, the IPv6 any-address.
    if (address) std::memcpy(&in6->sin6_addr, address->bytes.data(), sizeof in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The IPv4 fallback is tried only for "every address"; a named IPv6 address fails here instead.
  if (fd < 0 && !address && errno == EAFNOSUPPORT) {
    // No IPv6 on this system: every IPv4 address.
    family = useIpv4(INADDR_ANY);
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    *failure = errno;
    return Error{std::strerror(errno)};
  }
  const int on = 1;
  const int v6only = address ? 1 : 0;
  // A restarted proxy takes its port back while old connections linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    *failure = error;
    if (error == EADDRNOTAVAIL && address) {
      return Error{AddressText(*address) + " is not an address of this machine (" +
                   std::strerror(error) + ")"};
    }
    return Error{address ? AddressText(*address) + ": " + std::strerror(error)
                         : std::string(std::strerror(error))};
  }
  // Needed for port 0, where only getsockname tells which port the kernel chose.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  return Opened{fd, ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port)};
}

}  // namespace

namespace {}  // namespace

std::vector<IpAddress> MissingLoopback(const std::vector<IpAddress>& addresses) {
  std::vector<IpAddress> missing;
  for (const IpAddress& address : addresses) {
    if (!address.IsLoopback()) continue;
    int failure = 0;
    // Port 0 and a backlog of 1 only test whether the address can be bound; the socket is closed
    // at once.
    Result<Opened> opened = OpenSocket(address, 0, 1, &failure);
    if (opened) {
      ::close(opened->descriptor);
    } else if (failure == EADDRNOTAVAIL || failure == EAFNOSUPPORT) {
      missing.push_back(address);
    }
  }
  return missing;
}

Status LocalListener::Listen(const QHostAddress& address, quint16 port, int backlog) {
  std::vector<IpAddress> addresses;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    addresses.push_back(IpV4(address.toIPv4Address()));
  } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    IpAddress ip;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(ip.bytes.data(), bytes.c, ip.bytes.size());
    addresses.push_back(ip);
  }
  return Listen(addresses, port, backlog);
}

Status LocalListener::Listen(const std::vector<IpAddress>& addresses, quint16 port, int backlog,
                             LocalListener* reuse) {
  int failure = 0;
  Status opened = Open(addresses, port, backlog, reuse, &failure);
  // Giving way is tried only when the address was in use, by a reuse listener on the same nonzero
  // port.
  if (opened || failure != EADDRINUSE || !reuse || port == 0 || reuse->port_ != port) {
    return opened;
  }
  // The old sockets hold the port on an address that overlaps a new one
  // (every address, and one of them): they give way, and come back when the
  // new ones cannot be opened all the same.
  std::vector<IpAddress> before;
  // A socket for every address has no address, so it adds nothing here; an empty list then reopens
  // every address.
  for (const Socket& socket : reuse->sockets_) {
    if (socket.address) before.push_back(*socket.address);
  }
  reuse->Close();
  opened = Open(addresses, port, backlog, nullptr, &failure);
  // The old sockets come back on a best-effort basis; their own failure is not reported.
  if (!opened) (void)reuse->Open(before, port, backlog, nullptr, &failure);
  return opened;
}

Status LocalListener::Open(const std::vector<IpAddress>& addresses, quint16 port, int backlog,
                           LocalListener* reuse, int* failure) {
  std::vector<std::optional<IpAddress>> wanted(addresses.begin(), addresses.end());
  // An empty list means one socket for every address.
  if (wanted.empty()) wanted.emplace_back();
  std::vector<Socket> fresh;
  std::vector<std::size_t> taken;  // indexes into reuse->sockets_
  const auto giveUp = [&](const std::string& error) {
    for (Socket& socket : fresh) {
      if (socket.descriptor >= 0) ::close(socket.descriptor);
    }
    return Error{error};
  };
  // With port 0 the first socket's kernel-chosen port becomes boundPort, so later sockets share
  // it.
  quint16 boundPort = port;
  for (const std::optional<IpAddress>& address : wanted) {
    if (reuse && port != 0 && reuse->port_ == port) {
      const auto same = std::find_if(reuse->sockets_.begin(), reuse->sockets_.end(),
                                     [&](const Socket& s) { return s.address == address; });
      if (same != reuse->sockets_.end()) {
        taken.push_back(static_cast<std::size_t>(same - reuse->sockets_.begin()));
        // Descriptor -1 marks a socket to take over once every other socket has opened; taken
        // keeps the matching index in the same order.
        fresh.push_back(Socket{-1, address, nullptr});
        continue;
      }
    }
    Result<Opened> opened = OpenSocket(address, boundPort, backlog, failure);
    if (!opened) return giveUp(opened.error());
    boundPort = opened->port;
    fresh.push_back(Socket{opened->descriptor, address, nullptr});
  }
  // Every socket is there: the old ones go, the kept ones move over.
  std::size_t next = 0;
  for (Socket& socket : fresh) {
    if (socket.descriptor >= 0) continue;
    Socket& old = reuse->sockets_[taken[next++]];
    delete std::exchange(old.notifier, nullptr);
    // The old entry's descriptor becomes -1, so the Close below and any later close of reuse skip
    // it, even when reuse is this listener.
    socket.descriptor = std::exchange(old.descriptor, -1);
  }
  Close();
  port_ = boundPort;
  for (Socket& socket : fresh) Watch(socket);
  return {};
}

void LocalListener::Watch(Socket socket) {
  const int descriptor = socket.descriptor;
  socket.notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
  // The lambda captures the descriptor by value, as sockets_ may reallocate and move the Socket
  // entries.
  connect(socket.notifier, &QSocketNotifier::activated, this,
          [this, descriptor] { AcceptPending(descriptor, kAcceptsPerEvent); });
  sockets_.push_back(socket);
}

void LocalListener::Close() {
  for (Socket& socket : sockets_) {
    delete socket.notifier;
    if (socket.descriptor >= 0) ::close(socket.descriptor);
  }
  sockets_.clear();
  port_ = 0;
  paused_ = false;
}

void LocalListener::Resume() {
  // A listener that is not paused, or has been closed, needs nothing here.
  if (!paused_ || sockets_.empty()) return;
  paused_ = false;
  for (Socket& socket : sockets_) socket.notifier->setEnabled(true);
  // Queued clients are taken now; the loop stops if a shortage pauses accepting again.
  for (std::size_t i = 0; i < sockets_.size() && !paused_; ++i) {
    AcceptPending(sockets_[i].descriptor, kAcceptsPerEvent);
  }
}

void LocalListener::DrainAndClose() {
  // Each queue holds at most the backlog; nothing is added to it from this thread.
  for (std::size_t i = 0; i < sockets_.size() && !paused_; ++i) {
    // limit is effectively unbounded here, as each queue holds at most the backlog.
    AcceptPending(sockets_[i].descriptor, std::numeric_limits<int>::max());
  }
  Close();
}

void LocalListener::AcceptPending(int descriptor, int limit) {
  // Stops early when onConnection or a shortage closes or pauses the listener.
  for (int i = 0; i < limit && !sockets_.empty() && !paused_; ++i) {
    const int client = ::accept4(descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      onConnection(client);
      continue;
    }
    const int error = errno;
    // An aborted or interrupted accept says nothing of the queue, so the next one is tried.
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      paused_ = true;
      // Disabling every notifier ends the readiness loop, as the pending connection keeps the
      // socket readable.
      for (Socket& socket : sockets_) socket.notifier->setEnabled(false);
      if (onShortage) onShortage(std::strerror(error));
    }
    // Any other error also ends this round.
    return;  // EAGAIN: nothing more waits
  }
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY becomes UINT64_MAX, so ClientCapFor treats it as the largest limit.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace pellix::proxy
