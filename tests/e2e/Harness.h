#pragma once
// What the end-to-end tests share: a wait that keeps the in-process proxy's
// event loop turning, the oauthlib-checked fake API server, real curl and
// other programs run to their end, and a look into the replies they got.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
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

// What a program run to its end left: its exit code (-1 when it crashed or
// never finished) and what it wrote.
struct ProcessResult {
  int exitCode = -1;
  QByteArray output;  // for curl: the reply as received, header lines included (-i)
  QByteArray errors;
};
using CurlResult = ProcessResult;

// Runs a program to its end without blocking the event loop that the proxy
// needs. input goes to its standard input, which is then closed; environment
// replaces this process's own when given.
inline ProcessResult RunProgram(const QString& program, const QStringList& arguments,
                                const QByteArray& input = {},
                                const std::optional<QProcessEnvironment>& environment = {}) {
  QProcess process;
  bool finished = false;
  QObject::connect(&process, &QProcess::finished, [&finished] { finished = true; });
  QObject::connect(&process, &QProcess::errorOccurred, [&finished](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) finished = true;
  });
  if (environment) process.setProcessEnvironment(*environment);
  process.start(program, arguments);
  process.write(input);
  process.closeWriteChannel();
  ProcessResult result;
  if (!WaitUntil([&finished] { return finished; })) {
    process.kill();
    process.waitForFinished(5000);
    return result;
  }
  if (process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
      process.error() != QProcess::FailedToStart) {
    result.exitCode = process.exitCode();
  }
  result.output = process.readAllStandardOutput();
  result.errors = process.readAllStandardError();
  return result;
}

// http://127.0.0.1:port/path, the proxy as a local client reaches it.
inline QString LocalUrl(quint16 port, const QString& path) {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

// The options every curl transfer of these tests takes: the reply with its
// header lines, no proxy from the environment, a safety net on the time.
inline QStringList CurlTransferOptions() {
  return {"-sS", "-i", "--noproxy", "*", "--max-time", "20"};
}

// Runs curl on the whole argument list (URLs included); ~/.curlrc is not read.
// Transfers after a --next repeat CurlTransferOptions() themselves.
inline CurlResult RunCurlWith(const QStringList& arguments) {
  return RunProgram(QStringLiteral(CURL_PROGRAM),
                    QStringList{"-q"} + CurlTransferOptions() + arguments);
}

// Runs curl against the proxy on 127.0.0.1:port.
inline CurlResult RunCurl(quint16 port, const QStringList& arguments, const QString& path) {
  return RunCurlWith(arguments + QStringList{LocalUrl(port, path)});
}

// The header block of an HTTP message (status line, fields, without the blank
// line) and what follows it.
inline QByteArray HeadOf(const QByteArray& message) {
  const qsizetype end = message.indexOf("\r\n\r\n");
  return end < 0 ? message : message.left(end);
}
inline QByteArray BodyOf(const QByteArray& message) {
  const qsizetype end = message.indexOf("\r\n\r\n");
  return end < 0 ? QByteArray() : message.mid(end + 4);
}

// The value of the first header field of that name (any case), trimmed; null
// when there is none.
inline QByteArray HeaderField(const QByteArray& message, const QByteArray& name) {
  const QList<QByteArray> lines = HeadOf(message).split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon > 0 && lines[i].left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return lines[i].mid(colon + 1).trimmed();
    }
  }
  return {};
}

}  // namespace pellix::e2e
