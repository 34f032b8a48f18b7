#pragma once
// What the end-to-end tests share: a wait that keeps the in-process proxy's
// event loop turning, the oauthlib-checked fake API server, and real curl.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

#include "tests/support/QtWait.h"

namespace pellix::e2e {

using pellix::test::WaitUntil;

using namespace std::chrono_literals;

// The fake API server: its port, and one JSON record per request it read (or
// per failed TLS handshake, {"tls_error": ...}). extraArguments are further
// options of scripts/fake_api_server.py, e.g. {"--keep-alive", "--chunked"} or
// {"--tls-cert", certPath, "--tls-key", keyPath}; see its --help.
class FakeApiServer {
 public:
  explicit FakeApiServer(const QString& settingsPath, const QStringList& extraArguments = {}) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { ReadLines(); });
    process_.start(QStringLiteral(PELLIX_PYTHON),
                   QStringList{QStringLiteral(FAKE_API_SERVER_SCRIPT), QStringLiteral("--port"),
                               QStringLiteral("0"), QStringLiteral("--settings"), settingsPath} +
                       extraArguments);
  }
  ~FakeApiServer() {
    process_.kill();
    process_.waitForFinished(5000);
  }

  // 0 until the server has said where it listens.
  quint16 Port() const { return port_; }
  bool Exited() const { return process_.state() == QProcess::NotRunning; }
  const std::vector<QJsonObject>& Records() const { return records_; }

 private:
  void ReadLines() {
    while (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      if (line.startsWith("listening ")) {
        port_ = static_cast<quint16>(line.mid(10).toUInt());
      } else {
        records_.push_back(QJsonDocument::fromJson(line).object());
      }
    }
  }

  QProcess process_;
  quint16 port_ = 0;
  std::vector<QJsonObject> records_;
};

struct CurlResult {
  int exitCode = -1;
  QByteArray output;  // the reply as received, header lines included (-i)
  QByteArray errors;
};

// Runs curl against the proxy on 127.0.0.1:port without blocking the event
// loop that the proxy needs.
inline CurlResult RunCurl(quint16 port, const QStringList& arguments, const QString& path) {
  QProcess curl;
  bool finished = false;
  QObject::connect(&curl, &QProcess::finished, [&finished] { finished = true; });
  const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
  curl.start(QStringLiteral(CURL_PROGRAM),
             QStringList{"-sS", "-i", "--noproxy", "*", "--max-time", "20"} + arguments +
                 QStringList{url});
  CurlResult result;
  if (!WaitUntil([&finished] { return finished; })) {
    curl.kill();
    curl.waitForFinished(5000);
    return result;
  }
  result.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
  result.output = curl.readAllStandardOutput();
  result.errors = curl.readAllStandardError();
  return result;
}

}  // namespace pellix::e2e
