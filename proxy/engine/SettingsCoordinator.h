#pragma once
// The one place where the settings file becomes a running engine: the start
// reads it, makes the engine and listens; a reload reads it again and hands
// the engine the new settings whole, or keeps the old ones. The program's
// main loop asks for both, and the window shows what is reported here.

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "common/SystemSettings.h"
#include "oauth/Clock.h"
#include "proxy/engine/EngineConfig.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/engine/TimeSource.h"
#include "proxy/rules/ClientPolicy.h"

namespace pellix::proxy {

class ProxyEngine;

struct CoordinatorOptions {
  SettingsSource source;
  // What the engine is made with and keeps across reloads.
  std::string sendLogPath;
  Clock clock = SystemClockReading;
  TimeSource* time = &RealTime();
  EngineLimits limits;
  // Where to listen when LISTEN names no address.
  QHostAddress address = QHostAddress::Any;
};

class SettingsCoordinator : public QObject {
  Q_OBJECT

 public:
  explicit SettingsCoordinator(CoordinatorOptions options, QObject* parent = nullptr);
  ~SettingsCoordinator() override;

  // Reads the settings once and, when they can be used, makes the engine and
  // listens. keptKeys stand for the file's OAuth values when given. The error
  // is the text to show: a value that cannot be used (no engine then), or a
  // port that cannot be opened (the engine is made, but listens nowhere).
  Status Start(const std::optional<OAuthKeys>& keptKeys = std::nullopt);

  // Reads the settings file again for the exchanges that start from now on;
  // those under way keep theirs. A missing file or a value that cannot be
  // used keeps the settings in use, and a port that cannot be opened keeps
  // the one listened on. Returns the line for the log.
  QString Reload();

  // Null until Start made one.
  ProxyEngine* Engine() const { return engine_.get(); }
  // Where it listens: 0 when it does not.
  quint16 ServerPort() const;
  const QHostAddress& Address() const { return options_.address; }
  // The settings in use; the defaults before a start that could use them.
  const ProxySettings& Settings() const { return settings_; }
  const SystemSettings& System() const { return settings_.system; }
  // LISTEN, ALLOW and the TLS listener in use.
  const ClientAccess& Access() const { return settings_.access; }
  // What the file said when it was last read, whether or not it was used.
  const SettingsFileCheck& File() const { return file_; }
  const std::vector<std::string>& Mistakes() const { return mistakes_; }

  // What standard error said of the start and the reloads, in one line for
  // the window: where it listens, the API and route, how many mistakes the
  // file holds. "listening on *:8080; API https://api.x.com, route x-v2;
  // settings: 2 mistakes".
  QString StatusLine() const;
  // The details behind it, one per line: the file's state or each mistake,
  // then the last start failure or reload result.
  QString StatusDetails() const;

 signals:
  // Each line of the log about the file just read: that it is missing, each
  // mistake in it. Said during Start and Reload, before their own result.
  void fileReported(const QString& line);
  // After Start and after each Reload, whatever came of it: the settings,
  // the port and the file's mistakes may have changed.
  void settingsShown();

 private:
  SettingsReading Read(const std::optional<OAuthKeys>& keptKeys);
  // A loopback address of LISTEN the machine lacks now is left out, with a
  // line, as long as another remains: the settings tool's "this computer
  // only" names ::1, which a machine with IPv6 turned off does not have.
  void LeaveOutMissingLoopback(ClientAccess& access);
  Status Listen(const ClientAccess& access, quint16 port);
  Status ListenAnew(const ClientAccess& access, quint16 port);
  // TLS_PORT's listener as access says, its files read again; none without TLS_PORT.
  Status ListenTls(const ClientAccess& access);

  CoordinatorOptions options_;
  ProxySettings settings_;
  SettingsFileCheck file_;
  std::vector<std::string> mistakes_;
  QString lastResult_;  // the start's failure or the last reload's line
  std::unique_ptr<ProxyEngine> engine_;
};

}  // namespace pellix::proxy
