#include "proxy/engine/StderrLog.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pellix::proxy {

namespace {

// The signals whose default action ends the process, less SIGTERM, SIGINT
// and SIGHUP, which the clean stop and the reload take.
constexpr int kEndingSignals[] = {SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                                  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGXCPU,
                                  SIGXFSZ, SIGSYS,  SIGVTALRM, SIGPROF};

constexpr std::size_t kCapacity = 64 * 1024;

// Static storage: it stays in place while a handler reads it, and after the
// destructors of exit() have run.
char buffer[kCapacity];
// Bytes of whole lines in buffer, published after they are copied in.
std::atomic<std::size_t> pending{0};

// Who writes buffer out: a flush for a while, or a signal handler for good.
enum Owner : int { kFree, kFlushing, kEnding };
std::atomic<int> owner{kFree};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free,
              "read from signal handlers");

// Appends and flushes from more than one thread (Qt's messages come from any).
std::mutex gathering;

// The actions before ours, given back before the signal is raised again.
struct sigaction previous[NSIG];
// Every signal whose handler writes buffer out; blocked while a flush writes
// it, so no handler interrupts a write of the same bytes in the same thread.
sigset_t writingSignals;

QtMessageHandler previousMessageHandler = nullptr;

// A handler needs a stack of its own to report a stack overflow.
alignas(16) char alternateStack[64 * 1024];

void WriteAll(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Under gathering.
void FlushLocked() {
  const std::size_t size = pending.load(std::memory_order_relaxed);
  if (size == 0) return;
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &writingSignals, &before);
  int expected = kFree;
  // Not free: a handler in another thread is writing these bytes as the process ends.
  if (owner.compare_exchange_strong(expected, kFlushing)) {
    WriteAll(buffer, size);
    pending.store(0, std::memory_order_relaxed);
    owner.store(kFree);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

extern "C" void OnEndingSignal(int signalNumber) {
  const int savedErrno = errno;
  WritePendingStderr();
  // Blocked while this handler runs: the action given back takes it on return
  // (and a fault's instruction, run again, faults again under it).
  sigaction(signalNumber, &previous[signalNumber], nullptr);
  raise(signalNumber);
  errno = savedErrno;
}

extern "C" void FlushAtExit() {
  FlushStderr();
}

// Qt writes its own messages to stderr, a fatal one just before abort():
// the lines gathered before it leave first.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  FlushStderr();
  previousMessageHandler(type, context, message);
}

void UseAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t ours{};
  ours.ss_sp = alternateStack;
  ours.ss_size = sizeof alternateStack;
  sigaltstack(&ours, nullptr);
}

}  // namespace

void InstallStderrLog() {
  static bool installed = false;
  if (installed) return;
  installed = true;

  UseAlternateStack();
  sigemptyset(&writingSignals);
  sigaddset(&writingSignals, SIGTERM);
  sigaddset(&writingSignals, SIGINT);
  for (int signalNumber : kEndingSignals) sigaddset(&writingSignals, signalNumber);

  struct sigaction ours {};
  ours.sa_handler = OnEndingSignal;
  ours.sa_flags = SA_ONSTACK;
  // One handler at a time in a thread: a second ending signal waits its turn.
  ours.sa_mask = writingSignals;
  for (int signalNumber : kEndingSignals) {
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) != 0) continue;
    // Ignored, or handled already (a sanitizer's report): left as it is.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    previous[signalNumber] = current;
    sigaction(signalNumber, &ours, nullptr);
  }

  std::atexit(FlushAtExit);
  std::at_quick_exit(FlushAtExit);
  previousMessageHandler = qInstallMessageHandler(OnQtMessage);
}

void GatherStderr(std::string_view lines) {
  const std::lock_guard lock(gathering);
  std::size_t size = pending.load(std::memory_order_relaxed);
  if (size + lines.size() > kCapacity) {
    FlushLocked();
    size = pending.load(std::memory_order_relaxed);
  }
  if (size + lines.size() > kCapacity) {
    WriteAll(lines.data(), lines.size());
    return;
  }
  std::memcpy(buffer + size, lines.data(), lines.size());
  pending.store(size + lines.size(), std::memory_order_release);
}

void FlushStderr() {
  const std::lock_guard lock(gathering);
  FlushLocked();
}

void WritePendingStderr() {
  // A flush in another thread holds the buffer for one write(2): wait for it
  // a bounded time (a stderr that nobody reads could hold it for ever).
  constexpr int kWaits = 500;
  int expected = kFree;
  for (int waited = 0; !owner.compare_exchange_strong(expected, kEnding); ++waited) {
    if (expected == kEnding || waited == kWaits) return;  // another handler writes it
    expected = kFree;
    poll(nullptr, 0, 1);
  }
  WriteAll(buffer, pending.load(std::memory_order_acquire));
}

}  // namespace pellix::proxy
