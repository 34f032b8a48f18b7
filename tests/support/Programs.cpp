/*
 * Runs a program under QProcess while the event loop turns, collecting its exit code and both
 * outputs, and offers curl wrappers and plain splitting of the HTTP messages curl prints.
 */
#include "tests/support/Programs.h"

#include <QList>
#include <QProcess>

#include "tests/support/QtWait.h"

namespace pellix::test {

ProcessResult RunProgram(const QString& program, const QStringList& arguments,
                         const QByteArray& input,
                         const std::optional<QProcessEnvironment>& environment) {
  QProcess process;
  bool finished = false;
  QObject::connect(&process, &QProcess::finished, [&finished] { finished = true; });
  QObject::connect(&process, &QProcess::errorOccurred, [&finished](QProcess::ProcessError error) {
    // A program that never starts sends no finished signal, so this ends the wait too.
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
    // Killed after the wait's limit; exitCode stays -1.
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

QString LocalUrl(quint16 port, const QString& path) {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

QStringList CurlTransferOptions() {
  return {"-sS", "-i", "--noproxy", "*", "--max-time", "20"};
}

CurlResult RunCurlWith(const QStringList& arguments) {
  // -q only works as curl's first argument, which is why it precedes everything else.
  return RunProgram(QStringLiteral(CURL_PROGRAM),
                    QStringList{"-q"} + CurlTransferOptions() + arguments);
}

CurlResult RunCurl(quint16 port, const QStringList& arguments, const QString& path) {
  return RunCurlWith(arguments + QStringList{LocalUrl(port, path)});
}

QByteArray HeadOf(const QByteArray& message) {
  const qsizetype end = message.indexOf("\r\n\r\n");
  return end < 0 ? message : message.left(end);
}

QByteArray BodyOf(const QByteArray& message) {
  const qsizetype end = message.indexOf("\r\n\r\n");
  // Skips the four separator bytes; no blank line means no body.
  return end < 0 ? QByteArray() : message.mid(end + 4);
}

QByteArray HeaderField(const QByteArray& message, const QByteArray& name) {
  const QList<QByteArray> lines = HeadOf(message).split('\n');
  // Starts at 1 to skip the status line; trimmed() drops the carriage return that splitting on
  // line feeds leaves.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    // colon > 0 skips lines with no name before a colon.
    if (colon > 0 && lines[i].left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return lines[i].mid(colon + 1).trimmed();
    }
  }
  return {};
}

}  // namespace pellix::test
