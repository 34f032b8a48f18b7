#pragma once
// Idle upstream connections kept alive for the next request to the API
// (RFC 9112 section 9.3). The engine forwards to one origin, so the pool holds
// connections to it alone; one request at a time goes on a connection, and
// one taken from the pool is the caller's until it is put back.

#include <QObject>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "proxy/engine/TimeSource.h"

class QTcpSocket;

namespace pellix::proxy {

class UpstreamPool : public QObject {
  Q_OBJECT

 public:
  UpstreamPool(std::size_t maxIdle, std::chrono::milliseconds idleTime, TimeSource& time,
               QObject* parent = nullptr);
  ~UpstreamPool() override;

  // The most recently used idle connection that the server has not closed or
  // reset, no longer watched by the pool; null when there is none. Connections
  // found closed on the way are dropped.
  QTcpSocket* Take();
  // A connection whose exchange ended with the reply's end, nothing read
  // beyond it; the pool owns it from now. When the pool is full the longest
  // idle one is closed.
  void Put(QTcpSocket* socket);
  // Closes every idle connection.
  void Clear();

  std::size_t IdleCount() const { return idle_.size(); }

 private:
  struct Idle {
    QTcpSocket* socket = nullptr;
    std::unique_ptr<Alarm> alarm;
  };

  void Drop(QTcpSocket* socket);
  static void Close(QTcpSocket* socket);

  std::size_t maxIdle_;
  std::chrono::milliseconds idleTime_;
  TimeSource& time_;
  std::vector<Idle> idle_;  // the longest idle first
};

// Whether the server has closed or reset an idle connection, or sent on it
// unasked, as far as the kernel already knows: such a connection cannot carry
// a request.
bool ClosedWhileIdle(QTcpSocket& socket);

}  // namespace pellix::proxy
