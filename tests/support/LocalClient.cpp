/*
 * Connects at construction and collects replies through signals, so every wait here turns the
 * event loop.
 */
#include "tests/support/LocalClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QNetworkProxy>

#include "tests/support/QtWait.h"

namespace pellix::test {

LocalClient::LocalClient(quint16 port)
    : LocalClient(port, QHostAddress(), QHostAddress(QHostAddress::LocalHost)) {}

LocalClient::LocalClient(quint16 port, const QHostAddress& from, const QHostAddress& to) {
  // Ignores any application-wide proxy, so the bytes go straight to the port.
  socket.setProxy(QNetworkProxy::NoProxy);
  if (!from.isNull()) {
    EXPECT_TRUE(socket.bind(from, 0)) << from.toString().toStdString();
  }
  QObject::connect(&socket, &QTcpSocket::readyRead, [this] { data += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, [this] {
    // Bytes still buffered at the close are kept too.
    data += socket.readAll();
    closed = true;
  });
  QObject::connect(&socket, &QTcpSocket::errorOccurred,
                   [this](QAbstractSocket::SocketError e) { error = e; });
  socket.connectToHost(to, port);
}

LocalClient::~LocalClient() {
  socket.disconnect();
}

void LocalClient::EndSending() {
  EXPECT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
  // shutdown() below would leave bytes still in Qt's buffer unsendable, so they are flushed first.
  while (socket.bytesToWrite() > 0 && socket.flush()) {
  }
  EXPECT_EQ(socket.bytesToWrite(), 0);
  EXPECT_EQ(::shutdown(int(socket.socketDescriptor()), SHUT_WR), 0);
}

bool LocalClient::WaitFor(const QByteArray& expected) {
  // Stops at the first length reached: when five bytes are expected and seven arrive, the
  // comparison fails.
  return WaitUntil([&] { return data.size() >= expected.size() || closed; }) && data == expected;
}

bool LocalClient::WaitClosed() {
  return WaitUntil([&] { return closed; });
}

}  // namespace pellix::test
