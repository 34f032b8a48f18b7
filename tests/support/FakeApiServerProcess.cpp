/*
 * Starts the fake server script under Python on port 0, so the system picks a free port, and reads
 * its standard output line by line whenever the event loop turns: a listening line sets the port,
 * and every other line becomes a record.
 */
#include "tests/support/FakeApiServerProcess.h"

#include <QJsonDocument>

#include "tests/support/QtWait.h"

namespace pellix::test {

FakeApiServerProcess::FakeApiServerProcess(const QString& settingsPath,
                                           const QStringList& extraArguments) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { ReadLines(); });
  process_.start(QStringLiteral(PELLIX_PYTHON),
                 QStringList{QStringLiteral(FAKE_API_SERVER_SCRIPT), QStringLiteral("--port"),
                             QStringLiteral("0"), QStringLiteral("--settings"), settingsPath} +
                     extraArguments);
}

FakeApiServerProcess::~FakeApiServerProcess() {
  process_.kill();
  process_.waitForFinished(5000);
}

bool FakeApiServerProcess::WaitListening() {
  // Waiting ends on either outcome; the second test tells them apart.
  return WaitUntil([this] { return port_ != 0 || Exited(); }) && port_ != 0;
}

void FakeApiServerProcess::ReadLines() {
  while (process_.canReadLine()) {
    const QByteArray line = process_.readLine().trimmed();
    if (line.startsWith("listening ")) {
      // Ten bytes skip the prefix, so "listening 8080" yields 8080.
      port_ = static_cast<quint16>(line.mid(10).toUInt());
    } else {
      records_.push_back(QJsonDocument::fromJson(line).object());
    }
  }
}

}  // namespace pellix::test
