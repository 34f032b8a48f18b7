#include "proxy/engine/CleanStop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/StderrLog.h"

namespace pellix::proxy {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The handler's end of the socket pair; -1 while no CleanStop lives.
int handlerWriteEnd = -1;
// Set by the first signal, so the second one knows it is the second.
volatile std::sig_atomic_t signalSeen = 0;

// Only async-signal-safe calls here (signal-safety(7)); errno is kept for the
// code the signal interrupted.
extern "C" void OnStopSignal(int signalNumber) {
  const int savedErrno = errno;
  if (signalSeen != 0) {
    WritePendingStderr();
    static constexpr char kLine[] = "oauth_pellix: second signal; ending at once\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    // Blocked while this handler runs, so it takes effect on return.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
  } else {
    signalSeen = 1;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(handlerWriteEnd, &byte, 1);
  }
  errno = savedErrno;
}

extern "C" void OnReloadSignal(int signalNumber) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signalNumber);
  // A full pair already holds a reload to come.
  [[maybe_unused]] const ssize_t written = write(handlerWriteEnd, &byte, 1);
  errno = savedErrno;
}

Status SetReloadHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGHUP, &action, nullptr) != 0) {
    return Error{std::string("sigaction: ") + std::strerror(errno)};
  }
  return {};
}

Status SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a SIGINT during the SIGTERM handler waits its turn.
  for (int other : kStopSignals) sigaddset(&action.sa_mask, other);
  for (int signalNumber : kStopSignals) {
    if (sigaction(signalNumber, &action, nullptr) != 0) {
      return Error{std::string("sigaction: ") + std::strerror(errno)};
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<CleanStop>> CleanStop::Install() {
  if (handlerWriteEnd != -1) return Error{"SIGTERM and SIGINT are already taken over"};
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return Error{std::string("socketpair: ") + std::strerror(errno)};
  }
  // The handler must never block, even with a full pair.
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);

  std::unique_ptr<CleanStop> stop(new CleanStop);
  stop->readEnd_ = ends[1];
  handlerWriteEnd = ends[0];
  signalSeen = 0;
  stop->notifier_ = new QSocketNotifier(stop->readEnd_, QSocketNotifier::Read, stop.get());
  connect(stop->notifier_, &QSocketNotifier::activated, stop.get(), &CleanStop::ReadSignal);
  if (Status status = SetHandler(OnStopSignal); !status) return Error{status.error()};
  if (Status status = SetReloadHandler(OnReloadSignal); !status) return Error{status.error()};
  return stop;
}

CleanStop::~CleanStop() {
  [[maybe_unused]] const Status restored = SetHandler(SIG_DFL);
  [[maybe_unused]] const Status reloadRestored = SetReloadHandler(SIG_DFL);
  delete notifier_;
  if (readEnd_ != -1) close(readEnd_);
  if (handlerWriteEnd != -1) close(handlerWriteEnd);
  handlerWriteEnd = -1;
}

void CleanStop::ReadSignal() {
  unsigned char byte = 0;
  if (read(readEnd_, &byte, 1) != 1) return;
  if (byte == SIGHUP) {
    emit reloadRequested();
  } else {
    emit stopRequested(byte);
  }
}

QString SignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM:
      return QStringLiteral("SIGTERM");
    case SIGINT:
      return QStringLiteral("SIGINT");
  }
  return QStringLiteral("signal %1").arg(signalNumber);
}

void StopEngine(ProxyEngine& engine, int signalNumber, std::chrono::milliseconds grace,
                const std::function<void(const QString& line)>& report,
                const std::function<void()>& finished, TimeSource& time) {
  engine.StopListening();
  const QString name = SignalName(signalNumber);
  if (!engine.Busy()) {
    report(name + QStringLiteral(": stopped; nothing was under way"));
    finished();
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  report(QStringLiteral("%1: no longer accepting; letting the exchanges under way finish "
                        "(at most %2 s)")
             .arg(name)
             .arg(seconds));

  // Whichever comes first ends the stop, once. The drained() connection owns
  // the alarm; it lives as long as the engine.
  struct Stop {
    bool ended = false;
    std::unique_ptr<Alarm> deadline;
  };
  auto stop = std::make_shared<Stop>();
  Stop* const raw = stop.get();
  stop->deadline = time.MakeAlarm([raw, report, finished, seconds] {
    if (raw->ended) return;
    raw->ended = true;
    report(QStringLiteral("stop: exchanges still under way after %1 s are cut short").arg(seconds));
    finished();
  });
  QObject::connect(&engine, &ProxyEngine::drained, &engine, [stop, finished] {
    if (stop->ended) return;
    stop->ended = true;
    stop->deadline->Stop();
    finished();
  });
  stop->deadline->Start(grace);
}

}  // namespace pellix::proxy
