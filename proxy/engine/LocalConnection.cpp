#include "proxy/engine/LocalConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pellix::proxy {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

LocalConnection::LocalConnection(qintptr descriptor, TimeSource& time, QObject* parent)
    : QObject(parent),
      descriptor_(descriptor),
      readNotifier_(new QSocketNotifier(descriptor, QSocketNotifier::Read, this)),
      writeNotifier_(new QSocketNotifier(descriptor, QSocketNotifier::Write, this)),
      linger_(time.MakeAlarm([this] { Close(); })) {
  // An accepted socket has no other status flag to keep.
  ::fcntl(static_cast<int>(descriptor_), F_SETFL, O_NONBLOCK);
  // Replies go out in several small writes; Nagle's algorithm would hold the
  // later ones back for the client's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(static_cast<int>(descriptor_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  writeNotifier_->setEnabled(false);
  connect(readNotifier_, &QSocketNotifier::activated, this, &LocalConnection::OnReadable);
  connect(writeNotifier_, &QSocketNotifier::activated, this, &LocalConnection::OnWritable);
}

LocalConnection::~LocalConnection() {
  if (descriptor_ >= 0) ::close(static_cast<int>(descriptor_));
}

std::size_t LocalConnection::ReadInto(std::string& buffer, std::size_t most) {
  if (ending_ == Ending::Closed || readClosed_) return 0;
  // Read into a fixed buffer and append what came: growing the string by a
  // whole chunk first would clear bytes that are then written over.
  thread_local char chunk[kReadChunk];
  std::size_t added = 0;
  while (added < most) {
    const std::size_t want = std::min(sizeof chunk, most - added);
    const ssize_t n = ::recv(static_cast<int>(descriptor_), chunk, want, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      added += static_cast<std::size_t>(n);
      // A short read took what the kernel had; the notifier tells of more.
      if (static_cast<std::size_t>(n) < want) break;
      continue;
    }
    if (n == 0) {
      readClosed_ = true;
      readNotifier_->setEnabled(false);
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Reset by the client: nothing more can be sent either.
      QTimer::singleShot(0, this, &LocalConnection::Close);
    }
    break;
  }
  return added;
}

void LocalConnection::Write(std::string_view bytes) {
  if (ending_ == Ending::Closed || ending_ == Ending::Lingering || aborting_ || bytes.empty()) {
    return;
  }
  if (outOffset_ == out_.size()) {
    out_.clear();
    outOffset_ = 0;
  }
  out_.append(bytes);
  // Sent from the event loop, so the texts of one reply leave in one write.
  writeNotifier_->setEnabled(true);
}

void LocalConnection::SendQueued() {
  if (ending_ == Ending::Closed || ending_ == Ending::Lingering || aborting_) return;
  // A socket that takes only part, or fails, is left to the write notifier
  // (still on), so closed() never comes from inside this call.
  if (SendPending() == Sending::AllOut) FinishSending();
}

void LocalConnection::SetReading(bool on) {
  if (ending_ != Ending::Closed && !readClosed_ && !aborting_) {
    readNotifier_->setEnabled(on || ending_ == Ending::Lingering);
  }
}

void LocalConnection::CloseWhenWritten() {
  if (ending_ != Ending::Open || aborting_) return;
  ending_ = Ending::Closing;
  if (PendingBytes() == 0) ShutDownSending();
}

void LocalConnection::OnReadable() {
  if (ending_ == Ending::Lingering) {
    char drain[4096];
    const ssize_t n = ::recv(static_cast<int>(descriptor_), drain, sizeof drain, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) Close();
    return;
  }
  emit readyRead();
}

void LocalConnection::OnWritable() {
  Flush();
}

void LocalConnection::Flush() {
  if (ending_ == Ending::Closed) return;
  switch (SendPending()) {
    case Sending::AllOut:
      FinishSending();
      return;
    case Sending::Blocked:
      return;  // the notifier calls again
    case Sending::Failed:
      Close();  // the client is gone
      return;
  }
}

LocalConnection::Sending LocalConnection::SendPending() {
  const std::size_t before = outOffset_;
  const Sending sending = SendSome();
  if (outOffset_ != before) emit progressed();
  return sending;
}

LocalConnection::Sending LocalConnection::SendSome() {
  while (PendingBytes() > 0) {
    const ssize_t n = ::send(static_cast<int>(descriptor_), out_.data() + outOffset_,
                             PendingBytes(), MSG_NOSIGNAL);
    if (n > 0) {
      outOffset_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Sending::Blocked
                                                                : Sending::Failed;
    }
  }
  return Sending::AllOut;
}

void LocalConnection::FinishSending() {
  writeNotifier_->setEnabled(false);
  out_.clear();
  outOffset_ = 0;
  if (ending_ == Ending::Closing) ShutDownSending();
  emit written();
}

void LocalConnection::ShutDownSending() {
  if (readClosed_) {
    // From the event loop: closed() must not reach the engine while it is
    // still handling this client.
    QMetaObject::invokeMethod(this, &LocalConnection::Close, Qt::QueuedConnection);
    return;
  }
  ::shutdown(static_cast<int>(descriptor_), SHUT_WR);
  ending_ = Ending::Lingering;
  readNotifier_->setEnabled(true);
  linger_->Start(kLinger);
}

void LocalConnection::Abort() {
  if (ending_ == Ending::Closed || aborting_) return;
  aborting_ = true;
  // A close with bytes unsent would leave them to the kernel, which keeps
  // offering them to a client that does not read; a reset drops them.
  const linger reset{1, 0};
  ::setsockopt(static_cast<int>(descriptor_), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  readNotifier_->setEnabled(false);
  writeNotifier_->setEnabled(false);
  linger_->Stop();
  out_.clear();
  outOffset_ = 0;
  QMetaObject::invokeMethod(this, &LocalConnection::Close, Qt::QueuedConnection);
}

void LocalConnection::Close() {
  if (ending_ == Ending::Closed) return;
  readNotifier_->setEnabled(false);
  writeNotifier_->setEnabled(false);
  linger_->Stop();
  ::close(static_cast<int>(descriptor_));
  descriptor_ = -1;
  ending_ = Ending::Closed;
  emit closed();
}

}  // namespace pellix::proxy
