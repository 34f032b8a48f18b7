/*
 * Each accepted socket gets a Connection record owned by a vector, and the socket's lambdas keep
 * the record's raw pointer; records stay put when the vectors grow, because only the unique
 * pointers move. Sockets are children of the server and are read only while the event loop turns.
 */
#include "tests/support/InProcessApiServer.h"

#include <QHostAddress>
#include <QSslSocket>
#include <algorithm>

#include "tests/support/QtWait.h"

namespace pellix::test {

bool InProcessApiServer::Connection::HasRequest() const {
  const qsizetype a = received.indexOf("\r\n\r\n");
  // Holds when at least two bytes follow the first blank line and the data ends with another blank
  // line, e.g. a head followed by x\r\n\r\n.
  return a >= 0 && received.size() >= a + 6 && received.endsWith("\r\n\r\n");
}

void InProcessApiServer::Connection::Write(const QByteArray& bytes) {
  socket->write(bytes);
  socket->flush();
}

void InProcessApiServer::Connection::Answer(const QByteArray& reply) {
  Write(reply);
  socket->disconnectFromHost();  // after the reply is written
}

InProcessApiServer::InProcessApiServer(std::optional<QSslConfiguration> tls)
    : tls_(std::move(tls)) {
  // Port 0 lets the system pick a free loopback port, which Port() reports.
  listen(QHostAddress::LocalHost, 0);
}

InProcessApiServer::~InProcessApiServer() {
  for (auto* list : {&connections, &accountCalls}) {
    for (auto& connection : *list) {
      // The sockets are deleted with the server, after its vectors are gone; cutting their signals
      // keeps the lambdas from reaching freed records.
      if (connection->socket) connection->socket->disconnect();
    }
  }
}

InProcessApiServer::Connection* InProcessApiServer::WaitForRequest(std::size_t index) {
  const bool arrived =
      WaitUntil([&] { return connections.size() > index && connections[index]->HasRequest(); });
  return arrived ? connections[index].get() : nullptr;
}

void InProcessApiServer::incomingConnection(qintptr descriptor) {
  auto connection = std::make_unique<Connection>();
  Connection* raw = connection.get();
  QTcpSocket* socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
  raw->socket = socket;
  socket->setSocketDescriptor(descriptor);
  QObject::connect(socket, &QTcpSocket::readyRead, [this, raw, socket] {
    raw->received += socket->readAll();
    // Checked on each read, so a request split over several reads is answered once its head has
    // arrived.
    if (!usersMeReply.isEmpty() && !raw->answered && raw->received.startsWith("GET /2/users/me ") &&
        raw->received.contains("\r\n\r\n")) {
      raw->answered = true;
      const auto found = std::find_if(connections.begin(), connections.end(),
                                      [raw](const auto& held) { return held.get() == raw; });
      if (found != connections.end()) {
        accountCalls.push_back(std::move(*found));
        connections.erase(found);
      }
      raw->Answer(usersMeReply);
      return;
    }
    if (!raw->answered && raw->HasRequest() && onRequest) {
      raw->answered = true;
      onRequest(*raw);
    }
  });
  QObject::connect(socket, &QTcpSocket::disconnected, [raw] { raw->closed = true; });
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
    QObject::connect(tls, &QSslSocket::encrypted, [raw] { raw->encrypted = true; });
    QObject::connect(tls, &QSslSocket::errorOccurred, [this, raw](QAbstractSocket::SocketError) {
      // Errors after the handshake are not counted.
      if (!raw->encrypted) ++tlsFailures;
    });
    tls->setSslConfiguration(*tls_);
    tls->startServerEncryption();
  }
  connections.push_back(std::move(connection));
}

}  // namespace pellix::test
