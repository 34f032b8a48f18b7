/*
 * Keeps the proxy's settings and its engine in step. Start reads the file, builds a ProxyEngine
 * from the reading and opens the plain and TLS listeners. Reload reads again and hands the engine
 * the new config only when the whole reading succeeded. It then reopens only the listeners whose
 * port or addresses changed, keeping the ones in use if that fails. settings_, file_, mistakes_
 * and lastResult_ record what is in use and the last outcome, which StatusLine and StatusDetails
 * turn into text. settingsShown is emitted after every Start and Reload.
 */
#include "proxy/engine/SettingsCoordinator.h"

#include <QStringList>
#include <string>
#include <utility>
#include <vector>

#include "proxy/engine/LocalListener.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/engine/TlsFront.h"
#include "proxy/rules/Outcome.h"

namespace pellix::proxy {

namespace {

QString Line(Outcome outcome, const std::string& detail) {
  return QString::fromStdString(FormatOutcome(outcome, detail));
}

}  // namespace

SettingsCoordinator::SettingsCoordinator(CoordinatorOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

// The engine goes first: closing its sockets may still report to whoever
// listens to it.
SettingsCoordinator::~SettingsCoordinator() {
  engine_.reset();
}

quint16 SettingsCoordinator::ServerPort() const {
  // Returns 0 while Start has not built an engine.
  return engine_ ? engine_->ServerPort() : 0;
}

// file_ and mistakes_ are replaced on every read, whether it fails or not. The log path, clock,
// time and limits come from options_, never from the file.
SettingsReading SettingsCoordinator::Read(const std::optional<OAuthKeys>& keptKeys) {
  SettingsReading reading = ReadSettings(options_.source, keptKeys);
  file_ = reading.file;
  mistakes_ = reading.mistakes;
  for (const std::string& mistake : mistakes_) {
    emit fileReported(Line(Outcome::SettingsMistake, mistake));
  }
  reading.config.sendLogPath = options_.sendLogPath;
  reading.config.clock = options_.clock;
  reading.config.time = options_.time;
  reading.config.limits = options_.limits;
  return reading;
}

void SettingsCoordinator::LeaveOutMissingLoopback(ClientAccess& access) {
  const std::vector<IpAddress> missing = MissingLoopback(access.listen);
  if (missing.empty() || missing.size() == access.listen.size()) return;
  std::string named;
  for (const IpAddress& address : missing) {
    if (!named.empty()) named += ", ";
    named += AddressText(address);
    std::erase(access.listen, address);
  }
  emit fileReported(Line(Outcome::LoopbackLeftOut, named));
}

Status SettingsCoordinator::Listen(const ClientAccess& access, quint16 port) {
  // An empty LISTEN list means the single address of options_.
  return access.listen.empty() ? engine_->Listen(options_.address, port)
                               : engine_->Listen(access.listen, port);
}

Status SettingsCoordinator::ListenAnew(const ClientAccess& access, quint16 port) {
  return access.listen.empty() ? engine_->ListenAnew(options_.address, port)
                               : engine_->ListenAnew(access.listen, port);
}

Status SettingsCoordinator::ListenTls(const ClientAccess& access) {
  // A TLS port of 0 closes any TLS listener and counts as success.
  if (access.tlsPort == 0) {
    engine_->CloseTls();
    return {};
  }
  Result<QSslConfiguration> tls = ServerTlsConfiguration(access.tlsCert, access.tlsKey);
  if (!tls) return Error{tls.error()};
  if (Status listening = engine_->ListenTls(access.listen, access.tlsPort, std::move(tls.value()));
      !listening) {
    return Error{"Cannot listen on TLS_PORT " + std::to_string(access.tlsPort) + ": " +
                 listening.error()};
  }
  return {};
}

// A settings error leaves no engine, so Reload refuses. The engine is built before listening, so a
// port that cannot be opened leaves an engine that is not listening, and Reload can still try.
// Both kinds of failure go into lastResult_ and are returned.
Status SettingsCoordinator::Start(const std::optional<OAuthKeys>& keptKeys) {
  SettingsReading reading = Read(keptKeys);
  // A first run: the defaults are in use. (A reload refuses a missing file.)
  if (file_.state == SettingsFileState::Missing ||
      file_.state == SettingsFileState::FolderMissing) {
    emit fileReported(Line(Outcome::SettingsMissing, file_.text));
  }
  if (!reading.error.empty()) {
    lastResult_ = QStringLiteral("cannot start: ") + QString::fromStdString(reading.error);
    emit settingsShown();
    return Error{reading.error};
  }
  settings_ = std::move(reading.settings);
  LeaveOutMissingLoopback(settings_.access);
  engine_ = std::make_unique<ProxyEngine>(std::move(reading.config));
  const Status listening = Listen(settings_.access, settings_.system.port);
  std::string error;
  if (!listening) {
    error = ListenFailure(settings_.system.port, listening.error());
  } else if (const Status tls = ListenTls(settings_.access); !tls) {
    error = tls.error();
  }
  if (!error.empty()) {
    lastResult_ = QStringLiteral("cannot start: ") + QString::fromStdString(error);
    emit settingsShown();
    return Error{error};
  }
  emit settingsShown();
  return {};
}

QString SettingsCoordinator::Reload() {
  if (!engine_) {
    return Line(Outcome::ReloadRefused, "the proxy did not start; start it again instead");
  }
  // Read overwrites file_, so the file in use is saved here, to be restored if the new read is
  // refused.
  const SettingsFileCheck fileInUse = file_;
  SettingsReading reading = Read(std::nullopt);
  // A file gone since the start is taken for a mistake, not for a wish to
  // refuse every post.
  QString result;
  if (reading.file.state != SettingsFileState::Readable) {
    file_ = fileInUse;  // the settings in use still come from it
    result = Line(Outcome::ReloadRefused, "settings file " + reading.file.text);
  } else if (!reading.error.empty()) {
    result = Line(Outcome::ReloadRefused, reading.error);
  } else {
    // Everything is built; only now does the engine switch to it.
    engine_->Reload(std::move(reading.config));
    ProxySettings read = std::move(reading.settings);
    result = Line(Outcome::Reloaded, options_.source.path) + QStringLiteral("; ") +
             QString::fromStdString(DescribeSystemSettings(read.system));
    ClientAccess& access = read.access;
    LeaveOutMissingLoopback(access);
    const ClientAccess& inUse = settings_.access;
    // Listeners are reopened only when the port or the address list changed. before is read first,
    // as the port in use, for the message.
    if (read.system.port != settings_.system.port || access.listen != inUse.listen) {
      const quint16 before = engine_->ServerPort();
      if (const Status listening = ListenAnew(access, read.system.port); !listening) {
        std::string kept = DescribeListening(access.listen, read.system.port) +
                           " cannot be opened (" + listening.error() + "); still listening on " +
                           DescribeListening(inUse.listen, before);
        if (const std::string fix = ListenFix(read.system.port, listening.error()); !fix.empty()) {
          kept += "; " + fix;
        }
        result = Line(Outcome::ReloadPortKept, kept);
        // On failure, read is given back the old port and addresses, so settings_ describes what
        // still listens.
        read.system.port = settings_.system.port;
        access.listen = inUse.listen;
      } else {
        result += QString::fromStdString("; now listening on " +
                                         DescribeListening(access.listen, engine_->ServerPort()));
      }
    }
    // The TLS files are read again, as a renewed certificate keeps its path.
    if (const Status tls = ListenTls(access); !tls) {
      result += QString::fromStdString("; " + tls.error() + "; the TLS listener in use is kept");
      access.tlsPort = inUse.tlsPort;
      access.tlsCert = inUse.tlsCert;
      access.tlsKey = inUse.tlsKey;
    } else if (access.tlsPort != 0) {
      result += QStringLiteral("; TLS on port %1").arg(engine_->TlsPort());
    }
    // settings_ is replaced last, after the port and TLS values were set back on failure.
    settings_ = std::move(read);
  }
  lastResult_ = result;
  emit settingsShown();
  return result;
}

QString SettingsCoordinator::StatusLine() const {
  QString line;
  // Three cases: an explicit address list; the single address of options_, with Any shown as * as
  // in listening on *:8080; or no port at all.
  if (const quint16 port = ServerPort(); port != 0 && !settings_.access.listen.empty()) {
    line =
        QString::fromStdString("listening on " + DescribeListening(settings_.access.listen, port));
  } else if (port != 0) {
    const bool any = options_.address == QHostAddress(QHostAddress::Any);
    line = QStringLiteral("listening on %1:%2")
               .arg(any ? QStringLiteral("*") : options_.address.toString())
               .arg(port);
  } else {
    line = QStringLiteral("not listening");
  }
  line += QStringLiteral("; API %1, route %2")
              .arg(QString::fromStdString(settings_.system.api.Text()),
                   QString::fromStdString(settings_.system.route));
  switch (file_.state) {
    case SettingsFileState::Readable:
      // The count takes singular or plural: 1 mistake, 3 mistakes.
      line += mistakes_.empty() ? QStringLiteral("; settings: no mistakes")
                                : QStringLiteral("; settings: %1 %2")
                                      .arg(mistakes_.size())
                                      .arg(mistakes_.size() == 1 ? QStringLiteral("mistake")
                                                                 : QStringLiteral("mistakes"));
      break;
    case SettingsFileState::Missing:
    case SettingsFileState::FolderMissing:
      line += QStringLiteral("; no settings file, defaults in use");
      break;
    case SettingsFileState::Unreadable:
      line += QStringLiteral("; settings file unreadable");
      break;
  }
  return line;
}

QString SettingsCoordinator::StatusDetails() const {
  QStringList lines;
  // A readable file gives its path and each mistake; otherwise the file check's text is shown. The
  // last Start or Reload result ends the list.
  if (file_.state == SettingsFileState::Readable) {
    lines << QStringLiteral("settings %1").arg(QString::fromStdString(options_.source.path));
    for (const std::string& mistake : mistakes_) lines << QString::fromStdString(mistake);
  } else {
    lines << QString::fromStdString(file_.text);
  }
  if (!lastResult_.isEmpty()) lines << lastResult_;
  return lines.join(u'\n');
}

}  // namespace pellix::proxy
