#pragma once
// A local client of the proxy over loopback: it connects at once, keeps every
// byte it reads, and notes the close and the first socket error.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

namespace pellix::test {

class LocalClient {
 public:
  explicit LocalClient(quint16 port);
  // From another local source address (any of 127.0.0.0/8 on Linux's loopback).
  LocalClient(quint16 port, const QHostAddress& from, const QHostAddress& to);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  void Send(const QByteArray& bytes) { socket.write(bytes); }
  // Ends our sending, as `nc -N` or shutdown(SHUT_WR) after a request; reading goes on.
  void EndSending();
  // True once exactly expected has arrived; false on more, other bytes, or a close first.
  bool WaitFor(const QByteArray& expected);
  bool WaitClosed();

  QTcpSocket socket;
  QByteArray data;
  bool closed = false;
  QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
};

}  // namespace pellix::test
