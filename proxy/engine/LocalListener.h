#pragma once
// The proxy's listening socket, on a descriptor of its own. Accepting stops
// when the process or the system runs out of descriptors (EMFILE, ENFILE):
// the pending connection keeps the socket readable, and accepting on would
// only fail again at once, round after round. Resume() tries again, once a
// descriptor has been freed.

#include <QHostAddress>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/Result.h"
#include "proxy/rules/ClientPolicy.h"

class QSocketNotifier;

namespace pellix::proxy {

class LocalListener : public QObject {
  Q_OBJECT

 public:
  explicit LocalListener(QObject* parent = nullptr);
  ~LocalListener() override;

  // Any listens on IPv6 and IPv4 both where the system has IPv6.
  Status Listen(const QHostAddress& address, quint16 port, int backlog);
  // One socket for each address, all on one port (with port 0, the one the
  // first is given); none: every address, as Any. An IPv6 address takes IPv6
  // alone, so "::" and "0.0.0.0" go together. Sockets of `reuse` bound to the
  // same address and port are taken over rather than opened again. Nothing
  // changes on an error; when the new addresses overlap the old ones on the
  // same port (every address, and one of them), the old ones close first and
  // are opened again if the new ones still cannot be.
  Status Listen(const std::vector<IpAddress>& addresses, quint16 port, int backlog,
                LocalListener* reuse = nullptr);
  quint16 Port() const { return port_; }
  bool IsListening() const { return !sockets_.empty(); }
  void Close();
  // Takes every connection the kernel has already queued, then closes: a
  // closed listener resets the clients still in its queue, so these are
  // served instead. Those that come after are refused, as for any closed port;
  // a shortage of descriptors stops the taking, and the rest are reset.
  void DrainAndClose();

  // Accepting was stopped by a shortage of descriptors.
  bool Paused() const { return paused_; }
  // Accepts again; a shortage that lasts stops it again.
  void Resume();

  // A connected, non-blocking descriptor, now the callee's.
  std::function<void(qintptr descriptor)> onConnection;
  // Accepting has stopped: errno's text of the shortage.
  std::function<void(const char* error)> onShortage;

 private:
  struct Socket {
    int descriptor = -1;
    std::optional<IpAddress> address;  // none: every address
    QSocketNotifier* notifier = nullptr;
  };
  // Listen without giving way: failure is errno of the socket that failed.
  Status Open(const std::vector<IpAddress>& addresses, quint16 port, int backlog,
              LocalListener* reuse, int* failure);
  void Watch(Socket socket);
  // Takes up to limit connections queued on the socket.
  void AcceptPending(int descriptor, int limit);

  std::vector<Socket> sockets_;
  quint16 port_ = 0;
  bool paused_ = false;
};

// LISTEN's loopback addresses this machine does not have now, as on a
// machine with IPv6 turned off (::1 is then no address: EADDRNOTAVAIL, or no
// IPv6 sockets at all: EAFNOSUPPORT). Tried by binding a socket to port 0.
// Other addresses are not judged here: one that is not this machine's is a
// mistake the start refuses.
std::vector<IpAddress> MissingLoopback(const std::vector<IpAddress>& addresses);

// Raises the soft RLIMIT_NOFILE to the hard one; returns the soft limit now
// in force (unlimited as the largest value).
std::uint64_t RaiseDescriptorLimit();

// Descriptors the proxy keeps for itself: the listener, the send log, the
// settings and CA files, standard streams, the signal pair, Qt's own.
inline constexpr std::size_t kReservedDescriptors = 64;

// How many local clients fit under a descriptor limit: each may hold a
// connection to the API besides its own.
constexpr std::size_t ClientCapFor(std::uint64_t descriptorLimit) {
  if (descriptorLimit <= kReservedDescriptors + 2) return 1;
  return static_cast<std::size_t>((descriptorLimit - kReservedDescriptors) / 2);
}

}  // namespace pellix::proxy
