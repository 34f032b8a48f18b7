// oauth_pellix: the proxy's program entry. Opens the one window and writes
// each status change and each exchange's outcome to stderr, so the proxy can
// be followed without a display too (and in the journal when it runs as a
// service). SIGTERM and SIGINT stop it cleanly; SIGHUP reads the settings again. --help and
// --version answer before Qt is started, so they work wherever the program can run.

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <unistd.h>

#include "common/IniFile.h"
#include "common/PidFile.h"
#include "common/SettingsLint.h"
#include "common/UserPaths.h"
#include "oauth/ApiHost.h"
#include "proxy/commands/CommandLine.h"
#include "proxy/commands/Commands.h"
#include "proxy/engine/CleanStop.h"
#include "proxy/engine/LocalListener.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/SettingsCoordinator.h"
#include "proxy/engine/StderrLog.h"
#include "proxy/rules/Outcome.h"
#include "proxy/window/Pellixunit1.h"

namespace {

// A busy proxy logs several lines per request, and a write each would cost
// more than the request: lines gather for a tenth of a second, then leave in
// one write. Without an event loop yet, each line leaves at once.
constexpr std::chrono::milliseconds kLogFlushDelay{100};

void Report(const QString& line) {
  static bool flushQueued = false;
  const QByteArray text = "oauth_pellix: " + line.toLocal8Bit() + "\n";
  pellix::proxy::GatherStderr(std::string_view(text.constData(), text.size()));
  if (QCoreApplication::instance() == nullptr) {
    pellix::proxy::FlushStderr();
    return;
  }
  if (flushQueued) return;
  flushQueued = true;
  QTimer::singleShot(kLogFlushDelay, Qt::CoarseTimer, [] {
    flushQueued = false;
    pellix::proxy::FlushStderr();
  });
}

void ReportOutcome(pellix::proxy::Outcome outcome, std::string_view detail = {}) {
  Report(QString::fromStdString(pellix::proxy::FormatOutcome(outcome, detail)));
}

// Whether Qt would find a display to open the window on.
bool DisplayMissing() {
  return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
         qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

QString StartLine(const pellix::proxy::SettingsCoordinator& coordinator,
                  const std::string& settingsPath) {
  const bool settingsRead = coordinator.File().state == pellix::SettingsFileState::Readable;
  QString line =
      QStringLiteral("listening on port %1, %2; %3")
          .arg(coordinator.ServerPort())
          .arg(settingsRead
                   ? QStringLiteral("settings %1").arg(QString::fromStdString(settingsPath))
                   : QStringLiteral("no settings file, defaults in use"))
          .arg(QString::fromStdString(pellix::proxy::DescribeSystemSettings(coordinator.System())));
  line += QStringLiteral("; TLS: %1").arg(QSslSocket::sslLibraryVersionString());
  line += QStringLiteral("; %1").arg(
      QString::fromStdString(pellix::proxy::DescribeAccess(coordinator.Access())));
  return line;
}

// Reads one line from stdin, after the prompt when a person is at the terminal.
std::optional<std::string> AskLine(const std::string& prompt) {
  if (isatty(STDIN_FILENO) == 1) {
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
  }
  std::string line;
  int c = 0;
  while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && line.empty()) return std::nullopt;
  return line;
}

// --authorize and --check: no window, no listener; Qt's core and its sockets only.
int RunCommand(const pellix::proxy::CommandLine& commandLine, const std::string& settingsPath,
               int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("oauth_pellix"));
  pellix::Result<pellix::ApiOrigin> api = pellix::ParseApiHost(pellix::ApiHost);
  if (!api) {
    Report(QString::fromStdString(api.error()));
    return pellix::proxy::kExitFailure;
  }
  pellix::proxy::CommandContext context;
  context.settingsPath = settingsPath;
  context.account = commandLine.account;
  context.defaultApi = std::move(api.value());
  context.say = [](const std::string& line) {
    pellix::proxy::FlushStderr();
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  context.warn = [](const std::string& line) {
    std::fflush(stdout);
    Report(QString::fromStdString(line));
    pellix::proxy::FlushStderr();
  };
  context.ask = &AskLine;
  const int status = commandLine.mode == pellix::proxy::CommandLine::Mode::Authorize
                         ? pellix::proxy::RunAuthorize(context)
                         : pellix::proxy::RunCheck(context);
  pellix::proxy::FlushStderr();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef __GLIBC__
  // Exchanges in flight make and free a few hundred KiB over and over. By
  // default glibc gives the top of the heap back to the kernel as soon as
  // 128 KiB of it are free and takes it again on the next request, each time
  // with fresh zeroed pages, which cost 5% to 17% of the proxy's CPU per
  // request under load. Kept up to 8 MiB, and grown 1 MiB at a time, it stays.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
#endif
  // First, so no line is gathered and no ending comes before it.
  pellix::proxy::InstallStderrLog();

  using pellix::proxy::CommandLine;
  const std::string settingsPath = pellix::MapUserPath(pellix::kSettingsWindowsPath);
  // An exec with an empty argv leaves argc at 0.
  const CommandLine commandLine = pellix::proxy::ParseCommandLine(
      argc > 1 ? std::span<const char* const>(argv + 1, argc - 1) : std::span<const char* const>());
  switch (commandLine.mode) {
    case CommandLine::Mode::Help:
      std::fputs(pellix::proxy::UsageText(settingsPath).c_str(), stdout);
      return pellix::proxy::kExitOk;
    case CommandLine::Mode::Version:
      std::fputs(pellix::proxy::VersionText().c_str(), stdout);
      return pellix::proxy::kExitOk;
    case CommandLine::Mode::BadOption:
      ReportOutcome(pellix::proxy::Outcome::BadOption,
                    pellix::proxy::Printable(commandLine.badArgument));
      std::fputs(pellix::proxy::UsageText(settingsPath).c_str(), stderr);
      return pellix::proxy::kExitBadOption;
    case CommandLine::Mode::Authorize:
    case CommandLine::Mode::Check:
      return RunCommand(commandLine, settingsPath, argc, argv);
    case CommandLine::Mode::Run:
      break;
  }

  // Qt's default platform would abort without a display; offscreen runs the
  // proxy all the same, with its lines on stderr.
  if (DisplayMissing()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ReportOutcome(pellix::proxy::Outcome::OffscreenPlatform);
  }
  // Where pellixsetting looks for the pid file, before Qt is given a runtime folder.
  const std::string pidFilePath = pellix::PidFilePath(settingsPath);
  pellix::GivePrivateRuntimeFolder();
  // Qt's own event loop wakes itself once per pass where GLib's writes to its
  // wake-up descriptor for every posted event; a request posts several.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("oauth_pellix"));

  // Taken over before the engine listens, so no signal finds it half-started.
  auto cleanStop = pellix::proxy::CleanStop::Install();
  if (!cleanStop) {
    Report(QStringLiteral("SIGTERM, SIGINT and SIGHUP will end the proxy without a clean stop: ") +
           QString::fromStdString(cleanStop.error()));
  }

  pellix::Result<pellix::ApiOrigin> api = pellix::ParseApiHost(pellix::ApiHost);
  if (!api) {
    Report(QString::fromStdString(api.error()));
    return pellix::proxy::kExitFailure;
  }
  pellix::proxy::CoordinatorOptions start;
  start.source.path = settingsPath;
  start.source.defaultApi = std::move(api.value());
  start.sendLogPath = pellix::MapUserPath(pellix::kSendLogWindowsPath);
  // A client at the limit would find accept failing; past the limit's room,
  // new clients are closed at once instead.
  start.limits.maxClients = std::min(
      start.limits.maxClients, pellix::proxy::ClientCapFor(pellix::proxy::RaiseDescriptorLimit()));
  // The one place the settings are read, at the start and at each reload.
  pellix::proxy::SettingsCoordinator coordinator(std::move(start));
  QObject::connect(&coordinator, &pellix::proxy::SettingsCoordinator::fileReported, &app, &Report);
  const pellix::Status started = coordinator.Start();
  // Without a display nobody could close an error box, so there the error
  // goes to stderr alone and the program ends.
  const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen");
  if (!started) {
    Report(QStringLiteral("cannot start: ") + QString::fromStdString(started.error()));
    if (headless) {
      pellix::proxy::FlushStderr();
      return pellix::proxy::kExitFailure;
    }
  }

  pellix::proxy::WindowOptions options;
  options.coordinator = &coordinator;
  if (const pellix::SettingsFileCheck& file = coordinator.File();
      file.state == pellix::SettingsFileState::Missing ||
      file.state == pellix::SettingsFileState::FolderMissing) {
    options.notice = QString::fromStdString(
        pellix::proxy::FormatOutcome(pellix::proxy::Outcome::SettingsMissing, file.text));
  }
  pellix::proxy::TForm1 Form1(options);

  // Found by pellixsetting, which asks for a reload (SIGHUP) after each save.
  std::optional<pellix::PidFile> pidFile;
  pellix::proxy::ProxyEngine* engine = coordinator.Engine();
  if (started) {
    Report(StartLine(coordinator, settingsPath));
    QObject::connect(engine, &pellix::proxy::ProxyEngine::serverStatus, &app,
                     [](const QString& caption) { Report(QStringLiteral("Pellix: ") + caption); });
    QObject::connect(engine, &pellix::proxy::ProxyEngine::twitterStatus, &app,
                     [](const QString& caption) { Report(QStringLiteral("Twitter: ") + caption); });
    QObject::connect(engine, &pellix::proxy::ProxyEngine::outcome, &app, &Report);
  }
  if (cleanStop) {
    auto stopping = std::make_shared<bool>(false);
    QObject::connect(cleanStop->get(), &pellix::proxy::CleanStop::stopRequested, &app,
                     [engine, stopping, ok = static_cast<bool>(started)](int signalNumber) {
                       *stopping = true;
                       // Nothing listens and nothing is under way: a proxy that
                       // could not start ends at once, its error box open or not.
                       if (!ok) {
                         QApplication::exit(pellix::proxy::kExitFailure);
                         return;
                       }
                       pellix::proxy::StopEngine(*engine, signalNumber, pellix::proxy::kStopGrace,
                                                 &Report, [] { QApplication::exit(0); });
                     });
    if (started) {
      pidFile.emplace(pidFilePath);
      QObject::connect(cleanStop->get(), &pellix::proxy::CleanStop::reloadRequested, &app,
                       [&coordinator, stopping] {
                         if (*stopping) return;
                         Report(coordinator.Reload());
                       });
    }
  }

  // On the offscreen platform there is no screen to show the window on, and
  // painting it would cost every request for nothing.
  if (!headless) {
    Form1.show();
    if (!started) {
      // Not modal to the event loop: a signal still ends the program with the
      // box open.
      auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationDisplayName(),
                                  QString::fromStdString(started.error()), QMessageBox::Ok, &Form1);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowModality(Qt::WindowModal);
      box->show();
    }
  }
  const int status = QApplication::exec();
  pellix::proxy::FlushStderr();
  return status;
}
