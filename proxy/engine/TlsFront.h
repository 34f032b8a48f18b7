#pragma once
// The listener that speaks TLS to clients that can (TLS_PORT). Each client's
// TLS is ended here; its plain bytes then reach the engine over a socket pair,
// as a client of the plain port would, with the client's own address, so the
// same routes, checks and limits apply.

#include <QObject>
#include <QSslConfiguration>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Result.h"
#include "proxy/engine/TimeSource.h"
#include "proxy/rules/ClientPolicy.h"

namespace pellix::proxy {

class LocalListener;

// The TLS server's certificate chain and key from TLS_CERT and TLS_KEY (PEM).
Result<QSslConfiguration> ServerTlsConfiguration(const std::string& certPath,
                                                 const std::string& keyPath);

class TlsFront : public QObject {
  Q_OBJECT

 public:
  TlsFront(QSslConfiguration tls, TimeSource& time, QObject* parent = nullptr);
  ~TlsFront() override;

  // As LocalListener::Listen; sockets of reuse on the same addresses and
  // port are taken over.
  Status Listen(const std::vector<IpAddress>& addresses, quint16 port, int backlog,
                TlsFront* reuse = nullptr);
  quint16 Port() const;
  void Close();
  // Closes, and deletes this once the clients in the middle of their
  // handshake or exchange are done: the caller lets go of it.
  void Retire();

  // Bytes the bridges hold, from clients for the engine and from the engine
  // for clients: at most 64 KiB each way per client, with what Qt reads ahead.
  std::size_t HeldForEngine() const;
  std::size_t HeldForClients() const;

  // A client whose handshake is done: the engine's end of its socket pair.
  std::function<void(qintptr descriptor, const IpAddress& client)> onConnection;
  // One line for the log: a client's mistake or a failed handshake.
  std::function<void(const std::string& line)> onReport;

 private:
  class Bridge;
  void Accepted(qintptr descriptor);
  // A bridge has closed its descriptors: accepting resumes if it had stopped.
  void DescriptorsFreed();

  QSslConfiguration tls_;
  TimeSource& time_;
  LocalListener* listener_;
  int bridges_ = 0;
  std::unordered_set<const Bridge*> live_;
  bool retired_ = false;
  std::unique_ptr<Alarm> shortageRetry_;
  bool shortageSaid_ = false;
};

}  // namespace pellix::proxy
