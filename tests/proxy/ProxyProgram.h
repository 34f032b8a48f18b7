#pragma once
// The proxy program run as the user unit runs it: no arguments, the unit's
// Environment= lines (Qt's offscreen platform among them), and the settings
// in an XDG_CONFIG_HOME of the test's own. Or as a newcomer runs it in a
// terminal without a display: arguments, no platform at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "common/Base64.h"
#include "common/Md5.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {

// The USER section: OAuth values, and the digest of the credential user:pass.
inline QByteArray ProgramUserSection(const QByteArray& consumerKey = "key") {
  return "[USER]\r\nConsumer_key=" + consumerKey +
         "\r\nConsumer_secret=secret\r\nAccess_Token=token\r\n"
         "Access_Token_Secret=token-secret\r\nID_Pass=" +
         QByteArray::fromStdString(Md5Hex(Base64Text("user:pass").c_str())) + "\r\n";
}

// The KEY=VALUE pairs of the unit's Environment= lines.
inline QStringList UnitEnvironment() {
  QFile unit(QStringLiteral(PELLIX_UNIT_TEMPLATE));
  if (!unit.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QStringList pairs;
  while (!unit.atEnd()) {
    const QString line = QString::fromUtf8(unit.readLine()).trimmed();
    if (line.startsWith(QLatin1String("Environment="))) {
      pairs += line.mid(12).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
  }
  return pairs;
}

// How the program is started: by default as the unit starts it.
struct ProgramStart {
  QStringList arguments;
  bool unitEnvironment = true;  // false: no display and no platform at all
  bool settingsFolder = true;   // false: XDG_CONFIG_HOME names a folder that does not exist
  rlim_t descriptorLimit = 0;   // the soft RLIMIT_NOFILE it starts with; 0: as the test's
};

class ProxyProgramTest : public testing::Test {
 protected:
  void TearDown() override {
    if (proxy_.state() != QProcess::NotRunning) {
      proxy_.kill();
      proxy_.waitForFinished(5000);
    }
  }

  // The settings file the program reads at start. Call under ASSERT_NO_FATAL_FAILURE.
  void WriteSettings(const QByteArray& text) {
    ASSERT_TRUE(config_.Valid());
    ASSERT_TRUE(QDir(config_.Path()).mkpath(QStringLiteral("oauth_pellix")));
    QFile settings(config_.FilePath(QStringLiteral("oauth_pellix/mornel_pellix.ini")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(text);
  }

  // Where the program looks for its settings.
  QString SettingsPath(const ProgramStart& start = {}) const {
    return ConfigHome(start) + QStringLiteral("/oauth_pellix/mornel_pellix.ini");
  }

  // Starts the program with only what the unit sets, or with no display
  // and no platform at all: the display platform must come from the unit or
  // the program. Call under ASSERT_NO_FATAL_FAILURE.
  void StartProgram(const ProgramStart& start = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (start.unitEnvironment) {
      const QStringList unitPairs = UnitEnvironment();
      ASSERT_FALSE(unitPairs.isEmpty()) << "no Environment= line in " << PELLIX_UNIT_TEMPLATE;
      for (const QString& pair : unitPairs) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        environment.insert(pair.left(equals), pair.mid(equals + 1));
      }
    }
    for (const QString& pair : extraEnvironment_) {
      const qsizetype equals = pair.indexOf(QLatin1Char('='));
      environment.insert(pair.left(equals), pair.mid(equals + 1));
    }
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigHome(start));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), config_.Path());
    proxy_.setProcessEnvironment(environment);
    if (!stderrFile_.isEmpty()) proxy_.setStandardErrorFile(stderrFile_);
    QObject::connect(&proxy_, &QProcess::readyReadStandardError,
                     [this] { errors_ += proxy_.readAllStandardError(); });
    QObject::connect(&proxy_, &QProcess::readyReadStandardOutput,
                     [this] { output_ += proxy_.readAllStandardOutput(); });
    QObject::connect(&proxy_, &QProcess::finished, [this] {
      errors_ += proxy_.readAllStandardError();
      output_ += proxy_.readAllStandardOutput();
      finished_ = true;
    });
    if (start.descriptorLimit != 0) {
      // In the child, before the program runs: as a shell's ulimit -n would.
      const rlim_t soft = start.descriptorLimit;
      proxy_.setChildProcessModifier([soft] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      });
    }
    if (wrapper_.isEmpty()) {
      proxy_.start(QStringLiteral(PELLIX_PROXY_PROGRAM), start.arguments);
    } else {
      proxy_.start(wrapper_.first(),
                   wrapper_.mid(1) + QStringList{PELLIX_PROXY_PROGRAM} + start.arguments);
    }
  }

  void Signal(int signalNumber) { ::kill(static_cast<pid_t>(proxy_.processId()), signalNumber); }
  bool WaitForLine(const char* text) {
    return test::WaitUntil([&] { return errors_.contains(text) || finished_; }) &&
           errors_.contains(text);
  }
  bool WaitFinished() {
    return test::WaitUntil([this] { return finished_; });
  }
  // The port the start line names once it has come; 0 when it never does.
  quint16 WaitForListeningPort() {
    if (!WaitForLine("listening on port ")) return 0;
    const qsizetype at = errors_.indexOf("listening on port ") + 18;
    return static_cast<quint16>(errors_.mid(at, errors_.indexOf(',', at) - at).toUInt());
  }

  QString ConfigHome(const ProgramStart& start) const {
    return start.settingsFolder ? config_.Path() : config_.Path() + QStringLiteral("/missing");
  }

  test::TempFolder config_;
  QProcess proxy_;
  QByteArray output_;  // what the program wrote to stdout
  QByteArray errors_;  // what the program wrote to stderr
  // Set before StartProgram: KEY=VALUE pairs on top of the rest, and a file
  // that takes stderr in place of errors_.
  QStringList extraEnvironment_;
  QString stderrFile_;
  // A program that runs the proxy, with its arguments before the proxy's
  // path (strace); empty: the proxy itself.
  QStringList wrapper_;
  bool finished_ = false;
};

}  // namespace pellix::proxy
