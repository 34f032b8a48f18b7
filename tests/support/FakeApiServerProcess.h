#pragma once
// The fake API server of scripts/fake_api_server.py, run in a process of its
// own: it checks each signature with python3-oauthlib, an implementation
// independent of ours. (InProcessApiServer is the other one: a server inside
// the test that answers as the test says.)

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <vector>

namespace pellix::test {

// Its port, and one JSON record per request it read (or per failed TLS
// handshake, {"tls_error": ...}). extraArguments are further options of the
// script, e.g. {"--keep-alive", "--chunked"} or {"--tls-cert", certPath,
// "--tls-key", keyPath}; see its --help.
class FakeApiServerProcess {
 public:
  explicit FakeApiServerProcess(const QString& settingsPath,
                                const QStringList& extraArguments = {});
  ~FakeApiServerProcess();
  FakeApiServerProcess(const FakeApiServerProcess&) = delete;
  FakeApiServerProcess& operator=(const FakeApiServerProcess&) = delete;

  // 0 until the server has said where it listens.
  quint16 Port() const { return port_; }
  bool Exited() const { return process_.state() == QProcess::NotRunning; }
  // Waits until the server listens or has exited; true when it listens.
  bool WaitListening();
  const std::vector<QJsonObject>& Records() const { return records_; }

 private:
  void ReadLines();

  QProcess process_;
  quint16 port_ = 0;
  std::vector<QJsonObject> records_;
};

}  // namespace pellix::test
