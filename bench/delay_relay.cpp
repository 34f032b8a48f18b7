// delay_relay: a TCP relay on 127.0.0.1 that holds every chunk for a fixed
// one-way delay in each direction, standing in for a network path with a
// round trip of twice that delay (the kernel's netem needs privileges these
// machines do not give).
//
// Each chunk read is stamped with the moment it may leave and written then,
// so chunks in flight overlap and the delay adds latency, not a limit on
// throughput. The TCP handshake is modelled too: bytes a client sends before
// one round trip has passed since its connect count as sent at that moment, as
// a real client could not send them earlier. A FIN is delayed like data; a
// reset or error closes both sides at once.
//
// Prints "listening on port N" once, then "accept" for every connection it
// accepts, so the caller can count the upstream connections a path opens. On
// SIGUSR1 it prints how late it wrote its chunks against their due moments
// ("late chunks N p50_us X p99_us Y max_us Z"): its own added latency.
//
// Plain POSIX sockets, epoll and a timerfd, no Qt.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Nanos = std::int64_t;

Nanos Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Bytes queued in one direction before the relay stops reading that side.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

struct Options {
  int listenPort = 0;  // 0: any free port, printed at start
  int targetPort = 0;
  double delayMs = 0;  // one way
};

void Say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line: the log is read while the relay runs.
  const ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

// How late chunks left against their due moments, in 10 µs steps up to 1 s.
class Lateness {
 public:
  void Add(Nanos late) {
    const auto step = static_cast<std::size_t>(std::max<Nanos>(late, 0) / 10'000);
    ++steps_[std::min(step, steps_.size() - 1)];
    ++count_;
    max_ = std::max(max_, late);
  }

  std::string Summary() const {
    return "late chunks " + std::to_string(count_) + " p50_us " + std::to_string(Upper(0.50)) +
           " p99_us " + std::to_string(Upper(0.99)) + " max_us " + std::to_string(max_ / 1000);
  }

 private:
  // The upper end of the step holding the nearest-rank percentile.
  long long Upper(double fraction) const {
    if (count_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(fraction * double(count_) + 0.999999);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      seen += steps_[i];
      if (seen >= rank) return static_cast<long long>(i + 1) * 10;
    }
    return static_cast<long long>(steps_.size()) * 10;
  }

  std::array<std::uint64_t, 100'000> steps_{};
  std::uint64_t count_ = 0;
  Nanos max_ = 0;
};

struct Chunk {
  Nanos due = 0;
  std::string bytes;  // empty: the FIN
};

struct Connection;

// One socket of a pair; the epoll data points here.
struct End {
  Connection* connection = nullptr;
  int fd = -1;
  bool readClosed = false;  // EOF read, its FIN queued for the other side
  bool writeBlocked = false;
};

// Bytes from one End waiting to leave through the other.
struct Direction {
  std::deque<Chunk> queue;
  std::size_t queuedBytes = 0;
  std::size_t offset = 0;  // into queue.front()
  bool started = false;    // queue.front()'s lateness is counted
  bool finSent = false;
};

struct Connection {
  End client;
  End server;
  Direction up;    // client to server
  Direction down;  // server to client
  Nanos accepted = 0;
  bool dead = false;
};

class Relay {
 public:
  explicit Relay(const Options& options)
      : options_(options), delay_(static_cast<Nanos>(options.delayMs * 1e6)) {}

  bool Start();
  void Run();

 private:
  void Accept();
  void OnEvent(End& end, std::uint32_t events);
  void Read(End& from);
  void Flush(Connection& connection, Direction& direction, End& to, Nanos now);
  void Close(Connection& connection);
  void Watch(End& end);
  Nanos NextDue() const;
  void ArmTimer(Nanos due);

  Options options_;
  Nanos delay_;
  int listener_ = -1;
  int epoll_ = -1;
  int timer_ = -1;
  int signals_ = -1;
  Nanos armed_ = -1;
  Lateness lateness_;
  std::list<Connection> connections_;
  End listenerEnd_;
  End timerEnd_;
  End signalEnd_;
};

bool Relay::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(options_.listenPort));
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1024) != 0) {
    std::fprintf(stderr, "delay_relay: cannot listen: %s\n", std::strerror(errno));
    return false;
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
  signals_ = ::signalfd(-1, &usr1, SFD_NONBLOCK | SFD_CLOEXEC);
  listenerEnd_.fd = listener_;
  timerEnd_.fd = timer_;
  signalEnd_.fd = signals_;
  for (End* end : {&listenerEnd_, &timerEnd_, &signalEnd_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = end;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, end->fd, &event);
  }
  Say("listening on port " + std::to_string(ntohs(address.sin_port)));
  return true;
}

void Relay::Accept() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the next round tries again
    }
    Say("accept");
    // Loopback connects at once unless the target's queue is full; a
    // blocking connect keeps the relay from writing to a socket not yet up.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(options_.targetPort));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
      std::fprintf(stderr, "delay_relay: cannot reach port %d: %s\n", options_.targetPort,
                   std::strerror(errno));
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);

    Connection& connection = connections_.emplace_back();
    connection.accepted = Now();
    connection.client = End{&connection, client};
    connection.server = End{&connection, server};
    for (End* end : {&connection.client, &connection.server}) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.ptr = end;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, end->fd, &event);
    }
  }
}

// Reads while a side has bytes, or while its queue has room.
void Relay::Watch(End& end) {
  Connection& connection = *end.connection;
  const Direction& outgoing = &end == &connection.client ? connection.up : connection.down;
  epoll_event event{};
  event.events = 0;
  if (!end.readClosed && outgoing.queuedBytes < kMaxQueued) event.events |= EPOLLIN | EPOLLRDHUP;
  if (end.writeBlocked) event.events |= EPOLLOUT;
  event.data.ptr = &end;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, end.fd, &event);
}

void Relay::Read(End& from) {
  Connection& connection = *from.connection;
  const bool fromClient = &from == &connection.client;
  Direction& direction = fromClient ? connection.up : connection.down;
  End& to = fromClient ? connection.server : connection.client;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(from.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      Close(connection);  // a reset: passed on at once
      return;
    }
    Nanos sent = Now();
    // A client cannot send before its handshake's round trip is over.
    if (fromClient) sent = std::max(sent, connection.accepted + 2 * delay_);
    direction.queue.push_back(Chunk{sent + delay_, std::string(buffer, std::size_t(n))});
    direction.queuedBytes += std::size_t(n);
    if (n == 0) {
      from.readClosed = true;
      break;
    }
    if (direction.queuedBytes >= kMaxQueued) break;
  }
  Flush(connection, direction, to, Now());
  if (!connection.dead) Watch(from);
}

void Relay::Flush(Connection& connection, Direction& direction, End& to, Nanos now) {
  while (!direction.queue.empty() && direction.queue.front().due <= now) {
    Chunk& chunk = direction.queue.front();
    if (!direction.started) {
      lateness_.Add(now - chunk.due);
      direction.started = true;
    }
    if (chunk.bytes.empty()) {
      ::shutdown(to.fd, SHUT_WR);
      direction.finSent = true;
      direction.queue.pop_front();
      direction.started = false;
      continue;
    }
    const ssize_t n = ::send(to.fd, chunk.bytes.data() + direction.offset,
                             chunk.bytes.size() - direction.offset, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!to.writeBlocked) {
        to.writeBlocked = true;
        Watch(to);
      }
      return;
    }
    if (n < 0) {
      Close(connection);
      return;
    }
    direction.offset += std::size_t(n);
    if (direction.offset == chunk.bytes.size()) {
      direction.queuedBytes -= chunk.bytes.size();
      direction.offset = 0;
      direction.queue.pop_front();
      direction.started = false;
      End& from = &to == &connection.server ? connection.client : connection.server;
      if (!from.readClosed && direction.queuedBytes < kMaxQueued) Watch(from);
    }
  }
  if (to.writeBlocked) {
    to.writeBlocked = false;
    Watch(to);
  }
  if (connection.up.finSent && connection.down.finSent) Close(connection);
}

void Relay::Close(Connection& connection) {
  if (connection.dead) return;
  connection.dead = true;
  for (End* end : {&connection.client, &connection.server}) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, end->fd, nullptr);
    ::close(end->fd);
  }
}

void Relay::OnEvent(End& end, std::uint32_t events) {
  Connection& connection = *end.connection;
  if (connection.dead) return;
  if (events & EPOLLOUT) {
    const bool toServer = &end == &connection.server;
    Flush(connection, toServer ? connection.up : connection.down, end, Now());
    if (connection.dead) return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  if (!end.readClosed) {
    Read(end);
  } else if (events & EPOLLERR) {
    Close(connection);  // a reset after the FIN
  }
}

Nanos Relay::NextDue() const {
  Nanos next = -1;
  for (const Connection& connection : connections_) {
    for (const Direction* direction : {&connection.up, &connection.down}) {
      if (direction->queue.empty()) continue;
      const Nanos due = direction->queue.front().due;
      if (next < 0 || due < next) next = due;
    }
  }
  return next;
}

void Relay::ArmTimer(Nanos due) {
  if (due == armed_) return;
  armed_ = due;
  itimerspec spec{};
  if (due >= 0) {
    // 0 would disarm; a due moment already past fires at once.
    const Nanos at = std::max<Nanos>(due, 1);
    spec.it_value.tv_sec = at / 1'000'000'000;
    spec.it_value.tv_nsec = at % 1'000'000'000;
  }
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Relay::Run() {
  epoll_event events[256];
  for (;;) {
    const int ready = ::epoll_wait(epoll_, events, 256, -1);
    if (ready < 0 && errno != EINTR) {
      std::perror("delay_relay: epoll_wait");
      return;
    }
    for (int i = 0; i < ready; ++i) {
      End* end = static_cast<End*>(events[i].data.ptr);
      if (end == &listenerEnd_) {
        Accept();
      } else if (end == &timerEnd_) {
        std::uint64_t expirations = 0;
        const ssize_t ignored = ::read(timer_, &expirations, sizeof expirations);
        (void)ignored;
        armed_ = -1;
      } else if (end == &signalEnd_) {
        signalfd_siginfo info{};
        while (::read(signals_, &info, sizeof info) == sizeof info) {
        }
        Say(lateness_.Summary());
      } else {
        OnEvent(*end, events[i].events);
      }
    }
    // Chunks whose moment has come, on every connection.
    const Nanos now = Now();
    for (Connection& connection : connections_) {
      if (!connection.dead && !connection.up.queue.empty() &&
          connection.up.queue.front().due <= now && !connection.server.writeBlocked) {
        Flush(connection, connection.up, connection.server, now);
      }
      if (!connection.dead && !connection.down.queue.empty() &&
          connection.down.queue.front().due <= now && !connection.client.writeBlocked) {
        Flush(connection, connection.down, connection.client, now);
      }
    }
    connections_.remove_if([](const Connection& connection) { return connection.dead; });
    ArmTimer(NextDue());
  }
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (name == "--listen-port") {
      options.listenPort = std::atoi(value);
    } else if (name == "--target-port") {
      options.targetPort = std::atoi(value);
    } else if (name == "--delay-ms") {
      options.delayMs = std::atof(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.listenPort < 0 || options.listenPort > 65535 || options.targetPort <= 0 ||
      options.targetPort > 65535 || options.delayMs < 0 || options.delayMs > 10'000) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fputs("usage: delay_relay --target-port N [--listen-port N] [--delay-ms ONE_WAY]\n",
               stderr);
    return 2;
  }
  Relay relay(*options);
  if (!relay.Start()) return 1;
  relay.Run();
  return 1;
}
