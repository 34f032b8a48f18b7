/*
 * Owns a non-blocking listening socket made with the POSIX calls and hands each accepted
 * descriptor to onConnection. Listen builds the address, binds, listens, reads back the port
 * actually bound, and arms a QSocketNotifier whose readiness events accept clients in bounded
 * batches. When accept reports a descriptor or memory shortage, the listener disables its notifier
 * and reports through onShortage; it accepts nothing more until Resume is called.
 * RaiseDescriptorLimit lifts the soft open-file limit to the hard one.
 */
#include "proxy/LocalListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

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

Status LocalListener::Listen(const QHostAddress& address, quint16 port, int backlog) {
  // A second Listen first releases the previous socket, so a failed call leaves nothing listening.
  Close();
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // Any becomes the IPv6 wildcard with IPV6_V6ONLY cleared, so one socket takes both IPv4 and IPv6
  // clients.
  const bool any = address == QHostAddress::Any;
  if (any || address.protocol() == QAbstractSocket::IPv6Protocol) {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    // For Any the zeroed storage already holds the IPv6 wildcard address.
    if (!any) {
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      std::memcpy(&in6->sin6_addr, bytes.c, sizeof in6->sin6_addr);
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    length = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && any && errno == EAFNOSUPPORT) {
    // No IPv6 on this system: every IPv4 address.
    family = AF_INET;
    storage = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Error{std::strerror(errno)};
  const int on = 1;
  const int off = 0;
  // A restarted proxy takes its port back while old connections linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(fd);
    return Error{std::strerror(error)};
  }
  // With port 0 the system picks a free port, which is read back here for port_.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  descriptor_ = fd;
  paused_ = false;
  // The notifier is a child of this object and is deleted by Close.
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this,
          [this] { AcceptPending(kAcceptsPerEvent); });
  return {};
}

void LocalListener::Close() {
  delete notifier_;
  notifier_ = nullptr;
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  port_ = 0;
  paused_ = false;
}

void LocalListener::Resume() {
  // Resume does nothing unless paused with an open socket; it accepts at once the clients that
  // queued while the notifier was off.
  if (!paused_ || descriptor_ < 0) return;
  paused_ = false;
  notifier_->setEnabled(true);
  AcceptPending(kAcceptsPerEvent);
}

void LocalListener::DrainAndClose() {
  // The queue holds at most the backlog; nothing is added to it from this thread.
  AcceptPending(std::numeric_limits<int>::max());
  Close();
}

void LocalListener::AcceptPending(int limit) {
  // The loop checks again after each callback, so it stops if onConnection closes or pauses the
  // listener.
  for (int i = 0; i < limit && descriptor_ >= 0 && !paused_; ++i) {
    const int client = ::accept4(descriptor_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      onConnection(client);
      continue;
    }
    const int error = errno;
    // These failures concern one client only; the next accept is tried, and the attempt still
    // counts against limit.
    if (error == EINTR || error == ECONNABORTED) continue;
    // Shortage pauses accepting; the pending clients stay queued in the kernel until Resume.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      paused_ = true;
      notifier_->setEnabled(false);
      if (onShortage) onShortage(std::strerror(error));
    }
    return;  // EAGAIN: nothing more waits
  }
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // 1024 is reported when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the unchanged soft limit is reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit is reported as UINT64_MAX.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace pellix::proxy
