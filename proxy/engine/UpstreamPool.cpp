#include "proxy/engine/UpstreamPool.h"

#include <sys/socket.h>

#include <QTcpSocket>
#include <algorithm>
#include <cerrno>

namespace pellix::proxy {

UpstreamPool::UpstreamPool(std::size_t maxIdle, std::chrono::milliseconds idleTime,
                           TimeSource& time, QObject* parent)
    : QObject(parent), maxIdle_(maxIdle), idleTime_(idleTime), time_(time) {}

UpstreamPool::~UpstreamPool() {
  Clear();
}

QTcpSocket* UpstreamPool::Take() {
  while (!idle_.empty()) {
    QTcpSocket* socket = idle_.back().socket;
    idle_.pop_back();
    socket->disconnect(this);
    if (!ClosedWhileIdle(*socket)) return socket;
    Close(socket);
  }
  return nullptr;
}

void UpstreamPool::Put(QTcpSocket* socket) {
  if (maxIdle_ == 0) {
    Close(socket);
    return;
  }
  if (idle_.size() >= maxIdle_) {
    QTcpSocket* oldest = idle_.front().socket;
    Drop(oldest);
  }
  socket->setParent(this);
  Idle entry;
  entry.socket = socket;
  entry.alarm = time_.MakeAlarm([this, socket] { Drop(socket); });
  entry.alarm->Start(idleTime_);
  // A close, a reset or bytes nobody asked for end an idle connection. (A TLS
  // record without application data, such as a late session ticket, does not.)
  connect(socket, &QTcpSocket::disconnected, this, [this, socket] { Drop(socket); });
  connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { Drop(socket); });
  connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
    if (socket->bytesAvailable() > 0) Drop(socket);
  });
  idle_.push_back(std::move(entry));
}

void UpstreamPool::Clear() {
  for (Idle& entry : idle_) {
    entry.socket->disconnect(this);
    Close(entry.socket);
  }
  idle_.clear();
}

void UpstreamPool::Drop(QTcpSocket* socket) {
  const auto found = std::find_if(idle_.begin(), idle_.end(),
                                  [socket](const Idle& entry) { return entry.socket == socket; });
  if (found == idle_.end()) return;
  socket->disconnect(this);
  // The alarm may be the caller: it goes from the event loop.
  found->alarm->Stop();
  std::shared_ptr<Alarm> alarm(std::move(found->alarm));
  QMetaObject::invokeMethod(
      this, [alarm] {}, Qt::QueuedConnection);
  idle_.erase(found);
  Close(socket);
}

void UpstreamPool::Close(QTcpSocket* socket) {
  socket->abort();
  socket->deleteLater();
}

bool ClosedWhileIdle(QTcpSocket& socket) {
  if (socket.state() != QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
    return true;
  }
  const qintptr descriptor = socket.socketDescriptor();
  if (descriptor < 0) return true;
  char byte = 0;
  while (true) {
    const ssize_t n = ::recv(static_cast<int>(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // 0: the server's FIN; > 0: bytes nobody asked for (or a TLS alert);
    // an error other than "nothing yet": a reset.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

}  // namespace pellix::proxy
