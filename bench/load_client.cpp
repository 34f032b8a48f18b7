// load_client: posts status updates to one HTTP server over loopback, one
// connection per request, a fixed number in flight, and reports latencies,
// throughput and every failed request as one JSON line on stdout.
//
// Plain POSIX sockets and epoll, no Qt: the client should cost little next to
// the server it measures, and behave the same against each one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanos = std::int64_t;

// Monotonic nanoseconds, so the latencies and deadlines do not jump when the wall clock is set; a
// 64-bit count lasts centuries.
Nanos Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Defaults for the optional flags; ParseOptions rejects a run without port, token and
// expected-body file, and checks the ranges.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 100;      // requests to start
  int concurrency = 1;  // requests in flight at once
  int bodyBytes = 30;   // length of the form body "status=..."
  std::string token;    // the Basic token, base64(account:password)
  std::string expectBodyFile;
  double maxSeconds = 60;      // no new request starts after this
  double timeoutSeconds = 10;  // one request's limit, connect to end of reply
  std::string latenciesFile;   // one latency in microseconds per line, in completion order
};

// ---- Request and reply, plain functions over bytes ------------------------------

// "status=" and filler up to bodyBytes: form-safe letters, no encoding needed.
std::string FormBody(int bodyBytes) {
  // Filler is indexed from the first byte after "status=", so bodyBytes 10 gives "status=ben" and
  // the body is exactly bodyBytes long.
  std::string body = "status=";
  const std::string_view filler = "bench+status+update+";
  while (static_cast<int>(body.size()) < bodyBytes) {
    body.push_back(filler[(body.size() - 7) % filler.size()]);
  }
  body.resize(static_cast<std::size_t>(std::max(bodyBytes, 7)));
  return body;
}

// Built once per run in the Runner constructor; every connection sends these same bytes.
std::string StatusRequest(const Options& options) {
  const std::string body = FormBody(options.bodyBytes);
  std::string request = "POST /1/statuses/update.xml HTTP/1.1\r\n";
  request += "Host: " + options.host + ":" + std::to_string(options.port) + "\r\n";
  request += "Authorization: Basic " + options.token + "\r\n";
  request += "Content-Type: application/x-www-form-urlencoded\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The proxy closes after each reply anyway; nginx does so when asked.
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Only status 200 counts, under either HTTP version; callers pass the line with its trailing "\r".
bool IsOkStatusLine(std::string_view line) {
  return line.starts_with("HTTP/1.1 200 ") || line.starts_with("HTTP/1.0 200 ");
}

// A reply whose status line is already known not to be 200 has failed; the
// client need not wait for a close that a refusal may not bring.
bool FailedEarly(std::string_view replySoFar) {
  // False until the first CRLF arrives; "HTTP/1.1 503 ...\r\n" then fails at once, while a 200
  // line waits for the close.
  const std::size_t lineEnd = replySoFar.find("\r\n");
  return lineEnd != std::string_view::npos && !IsOkStatusLine(replySoFar.substr(0, lineEnd + 1));
}

// Why a whole reply (read to the server's close) is not the upstream's 200
// with the expected body; empty when it is.
std::string CheckReply(std::string_view reply, std::string_view expectedBody) {
  // Each result string becomes a key of Runner::failures_ and is counted there.
  if (reply.empty()) return "empty";
  const std::size_t lineEnd = reply.find("\r\n");
  if (lineEnd == std::string_view::npos || !IsOkStatusLine(reply.substr(0, lineEnd + 1))) {
    return "status";
  }
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return "header";
  // The head keeps the last header's CRLF so every header line below ends in "\r\n"; the body is
  // everything after the blank line.
  const std::string_view head = reply.substr(0, headEnd + 2);
  const std::string_view body = reply.substr(headEnd + 4);
  // A Content-Length that disagrees with the bytes up to the close means a
  // reply cut short or one with something after it.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next - at - 2);
    // Any Transfer-Encoding header fails the reply, since the body is compared raw.
    if (StartsWithIgnoringCase(line, "transfer-encoding:")) return "chunked";
    if (StartsWithIgnoringCase(line, "content-length:")) {
      // 15 is the length of "content-length:".
      std::string_view value = line.substr(15);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      std::size_t length = 0;
      // from_chars takes the leading digits and fails on an empty value; every Content-Length
      // header present is checked, and a reply with none skips this test.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error != std::errc() || length != body.size()) return "length";
    }
    at = next;
  }
  // Byte-for-byte comparison with the file read in main.
  if (body != expectedBody) return "body";
  return {};
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Rank is ceil(fraction * n), clamped to 1..n: 200 values at 0.99 give rank 198, read as
  // sorted[197]; one value gives sorted[0].
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * double(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// ---- The event loop -------------------------------------------------------------

struct Slot {
  // fd -1 marks a free slot; refill and the timeout sweep both test it.
  int fd = -1;
  Nanos start = 0;
  std::size_t sent = 0;
  std::string reply;
};

// One Slot per allowed request in flight; epoll events carry the slot index, not the descriptor.
class Runner {
 public:
  Runner(const Options& options, std::string expectedBody)
      : options_(options),
        request_(StatusRequest(options)),
        expectedBody_(std::move(expectedBody)),
        slots_(static_cast<std::size_t>(options.concurrency)) {}

  bool Run();
  void Report(double wallSeconds) const;

  const std::vector<double>& latencies() const { return latenciesUs_; }

 private:
  bool Start(std::size_t index);
  void Finish(std::size_t index, const std::string& failure);
  void OnEvent(std::size_t index, std::uint32_t events);
  void Fail(const std::string& kind);

  const Options& options_;
  const std::string request_;
  const std::string expectedBody_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  // Counts every attempt, including ones that fail before connecting; they appear under failures
  // but never in inFlight_.
  int started_ = 0;
  int inFlight_ = 0;
  Nanos stopStarting_ = 0;
  std::vector<double> latenciesUs_;
  std::map<std::string, int> failures_;
  bool stoppedEarly_ = false;
};

void Runner::Fail(const std::string& kind) {
  ++failures_[kind];
}

bool Runner::Start(std::size_t index) {
  Slot& slot = slots_[index];
  // Clears the previous request's reply and send offset before reuse.
  slot = Slot{};
  slot.start = Now();
  ++started_;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  ::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
  // A non-blocking connect normally returns EINPROGRESS; its outcome arrives as EPOLLOUT or as an
  // error on the first send.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    Fail(std::string("connect: ") + std::strerror(errno));
    ::close(fd);
    return false;
  }
  slot.fd = fd;
  epoll_event event{};
  // Level-triggered: EPOLLOUT keeps firing while the socket is writable, until OnEvent drops it.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
  event.data.u64 = index;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  // Only registered sockets count, so Run's loop ends when each of them has gone through Finish.
  ++inFlight_;
  return true;
}

void Runner::Finish(std::size_t index, const std::string& failure) {
  Slot& slot = slots_[index];
  // The end time is taken before closing, so latency runs from Start to the last read.
  const Nanos end = Now();
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.fd, nullptr);
  ::close(slot.fd);
  slot.fd = -1;
  --inFlight_;
  if (failure.empty()) {
    // Only successes get a latency, in completion order.
    latenciesUs_.push_back(double(end - slot.start) / 1000.0);
  } else {
    Fail(failure);
  }
}

void Runner::OnEvent(std::size_t index, std::uint32_t events) {
  Slot& slot = slots_[index];
  if ((events & EPOLLOUT) && slot.sent < request_.size()) {
    while (slot.sent < request_.size()) {
      const ssize_t n =
          ::send(slot.fd, request_.data() + slot.sent, request_.size() - slot.sent, MSG_NOSIGNAL);
      if (n > 0) {
        slot.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Refused or reset before the request was out.
      int error = errno;
      socklen_t size = sizeof error;
      ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      Finish(index, std::string("send: ") + std::strerror(error ? error : errno));
      return;
    }
    // Without dropping EPOLLOUT the level-triggered loop would wake on every writable tick for the
    // rest of the request.
    if (slot.sent == request_.size()) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = index;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
    }
  }
  // Reads can happen in the same call as the send; HUP and ERR also lead here so recv reports the
  // cause.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    char buffer[16 * 1024];
    // Drains until EAGAIN, close or error, as a level-triggered socket would otherwise fire again.
    for (;;) {
      const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        slot.reply.append(buffer, static_cast<std::size_t>(n));
        // Checked after every chunk, so a refusal finishes the slot without waiting for the server
        // to close.
        if (FailedEarly(slot.reply)) {
          Finish(index, "status");
          return;
        }
        continue;
      }
      if (n == 0) {
        // The server's close ends the reply.
        Finish(index, CheckReply(slot.reply, expectedBody_));
        return;
      }
      if (errno == EINTR) continue;
      // Nothing more yet; the slot stays open until more data, the close or its timeout.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // A reset after a whole, well-framed reply still delivered that reply.
      const std::string why = std::string("recv: ") + std::strerror(errno);
      const std::string check = CheckReply(slot.reply, expectedBody_);
      // A failed check reports the recv error rather than the check's kind.
      Finish(index, check.empty() ? std::string() : why);
      return;
    }
  }
}

bool Runner::Run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::perror("epoll_create1");
    return false;
  }
  const Nanos begin = Now();
  // Deadline for starting requests; requests already in flight still run to their end or timeout.
  stopStarting_ = begin + static_cast<Nanos>(options_.maxSeconds * 1e9);
  const auto timeout = static_cast<Nanos>(options_.timeoutSeconds * 1e9);
  // Bounded: every slot either starts a request or is left empty once the
  // count or the time is used up, and every request ends by its timeout.
  auto refill = [&] {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      while (slots_[i].fd < 0 && started_ < options_.count) {
        if (Now() >= stopStarting_) {
          stoppedEarly_ = true;
          return;
        }
        if (Start(i)) break;
      }
    }
  };
  refill();
  std::vector<epoll_event> events(slots_.size());
  // If every first Start fails, nothing is in flight and the loop is skipped.
  while (inFlight_ > 0) {
    // The earliest timeout among open slots bounds the wait.
    Nanos nearest = INT64_MAX;
    for (const Slot& slot : slots_) {
      if (slot.fd >= 0) nearest = std::min(nearest, slot.start + timeout);
    }
    const Nanos wait = std::max<Nanos>(0, nearest - Now());
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::min<Nanos>(wait / 1'000'000 + 1, 1000)));
    // On EINTR ready is -1, so no events are handled and the sweep and refill still run.
    if (ready < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return false;
    }
    for (int i = 0; i < ready; ++i) {
      const auto index = static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64);
      // A slot finished earlier in this batch has fd -1; refill runs only after the batch, so its
      // remaining events are skipped.
      if (slots_[index].fd >= 0) OnEvent(index, events[static_cast<std::size_t>(i)].events);
    }
    const Nanos now = Now();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // Runs after the events so a reply completing at the deadline is counted first.
      if (slots_[i].fd >= 0 && now >= slots_[i].start + timeout) Finish(i, "timeout");
    }
    refill();
  }
  ::close(epoll_);
  return true;
}

// Escapes quotes and backslashes and drops bytes below 0x20, enough for failure kinds built from
// fixed words and strerror text.
std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) continue;
    quoted.push_back(c);
  }
  return quoted + "\"";
}

void Runner::Report(double wallSeconds) const {
  // Sorted copy; latenciesUs_ keeps completion order for the latencies file.
  std::vector<double> sorted = latenciesUs_;
  std::sort(sorted.begin(), sorted.end());
  int errors = 0;
  // Sums every failure kind, socket and connect failures included.
  for (const auto& [kind, n] : failures_) errors += n;
  std::ostringstream out;
  out.precision(6);
  out << "{\"started\": " << started_ << ", \"ok\": " << latenciesUs_.size()
      << ", \"errors\": " << errors << ", \"p50_us\": " << Percentile(sorted, 0.50)
      << ", \"p99_us\": " << Percentile(sorted, 0.99) << ", \"wall_s\": " << wallSeconds
      << ", \"rps\": " << (wallSeconds > 0 ? double(latenciesUs_.size()) / wallSeconds : 0)
      << ", \"stopped_early\": " << (stoppedEarly_ ? "true" : "false") << ", \"failures\": {";
  bool first = true;
  for (const auto& [kind, n] : failures_) {
    out << (first ? "" : ", ") << JsonString(kind) << ": " << n;
    first = false;
  }
  out << "}}\n";
  std::fputs(out.str().c_str(), stdout);
}

// ---- Command line ---------------------------------------------------------------

void Usage() {
  std::fputs(
      "usage: load_client --port N --token BASE64 --expect-body FILE [--host 127.0.0.1]\n"
      "                   [--count N] [--concurrency N] [--body-bytes N] [--max-seconds S]\n"
      "                   [--timeout-seconds S] [--latencies FILE]\n",
      stderr);
}

// Every flag takes a value; a flag given last without one, or an unknown flag, makes the whole
// parse fail.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      // atoi gives 0 for text that is no number, which the range checks below then refuse.
      options.port = std::atoi(value);
    } else if (name == "--count") {
      options.count = std::atoi(value);
    } else if (name == "--concurrency") {
      options.concurrency = std::atoi(value);
    } else if (name == "--body-bytes") {
      options.bodyBytes = std::atoi(value);
    } else if (name == "--token") {
      options.token = value;
    } else if (name == "--expect-body") {
      options.expectBodyFile = value;
    } else if (name == "--max-seconds") {
      options.maxSeconds = std::atof(value);
    } else if (name == "--timeout-seconds") {
      options.timeoutSeconds = std::atof(value);
    } else if (name == "--latencies") {
      options.latenciesFile = value;
    } else {
      return std::nullopt;
    }
  }
  // Concurrency tops out at 1024; bodyBytes must be at least 7, the length of "status=".
  if (options.port <= 0 || options.port > 65535 || options.count < 1 || options.concurrency < 1 ||
      options.concurrency > 1024 || options.bodyBytes < 7 || options.token.empty() ||
      options.expectBodyFile.empty() || options.maxSeconds <= 0 || options.timeoutSeconds <= 0) {
    return std::nullopt;
  }
  sockaddr_in probe{};
  // The host must be a numeric IPv4 address; names are refused.
  if (::inet_pton(AF_INET, options.host.c_str(), &probe.sin_addr) != 1) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    // Exit 2 for bad arguments or an unreadable body file, 1 for a failure during or after the
    // run.
    return 2;
  }
  // Binary, so the expected body keeps its exact bytes, CRs included.
  std::ifstream bodyFile(options->expectBodyFile, std::ios::binary);
  if (!bodyFile) {
    std::fprintf(stderr, "load_client: cannot read %s\n", options->expectBodyFile.c_str());
    return 2;
  }
  std::string expectedBody{std::istreambuf_iterator<char>(bodyFile),
                           std::istreambuf_iterator<char>()};

  Runner runner(*options, std::move(expectedBody));
  // Wall time starts before Run, so it includes creating the epoll set.
  const Nanos begin = Now();
  if (!runner.Run()) return 1;
  runner.Report(double(Now() - begin) / 1e9);

  if (!options->latenciesFile.empty()) {
    // One value per line in completion order, written after the JSON report.
    std::ofstream out(options->latenciesFile);
    for (double us : runner.latencies()) out << us << "\n";
    // Checked after writing, so any failed write or open of the file is caught.
    if (!out) {
      std::fprintf(stderr, "load_client: cannot write %s\n", options->latenciesFile.c_str());
      return 1;
    }
  }
  return 0;
}
