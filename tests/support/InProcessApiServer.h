#pragma once
// The API server inside the test process, on a loopback port of its own:
// plain, or TLS with the configuration given. Each connection keeps what
// arrived (decrypted) and is answered as the test says; by default nothing is
// answered. (FakeApiServerProcess is the other one: the oauthlib-checked
// Python server in a process of its own.)

#include <QByteArray>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellix::test {

class InProcessApiServer : public QTcpServer {
 public:
  struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray received;
    bool encrypted = false;
    bool closed = false;
    bool answered = false;
    // Header block, body line, and the two closing line breaks.
    bool HasRequest() const;
    void Write(const QByteArray& bytes);
    // Writes the reply, then closes once it has left.
    void Answer(const QByteArray& reply);
  };

  explicit InProcessApiServer(std::optional<QSslConfiguration> tls = std::nullopt);
  ~InProcessApiServer() override;

  quint16 Port() const { return serverPort(); }

  // The request on the index-th connection, once it has wholly arrived; null
  // when none came.
  Connection* WaitForRequest(std::size_t index);

  // Called once per connection when its request has wholly arrived.
  std::function<void(Connection&)> onRequest;
  // When not empty: the reply to a GET /2/users/me, which is answered at once
  // and whose connection goes to accountCalls, not connections, so the
  // requests a test scripts keep their indexes.
  QByteArray usersMeReply;
  std::vector<std::unique_ptr<Connection>> accountCalls;
  std::vector<std::unique_ptr<Connection>> connections;  // outlive the sockets
  int tlsFailures = 0;                                   // handshakes that failed

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  std::optional<QSslConfiguration> tls_;
};

}  // namespace pellix::test
