// oauth_pellix: the proxy's program entry. Opens the one window and writes
// each status change and each exchange's outcome to stderr, so the proxy can
// be followed without a display too (and in the journal when it runs as a
// service). SIGTERM and SIGINT stop it cleanly.

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/UserPaths.h"
#include "oauth/ApiHost.h"
#include "proxy/CleanStop.h"
#include "proxy/Pellixunit1.h"
#include "proxy/ProxyEngine.h"

namespace {

void Report(const QString& line) {
  const QByteArray text = "oauth_pellix: " + line.toLocal8Bit() + "\n";
  std::fputs(text.constData(), stderr);
  std::fflush(stderr);
}

// ApiHost is "host" or "host:port" (port 80 when absent), so a build can point
// the proxy at a local server; the Host line and the signed URL keep the whole
// text, as RFC 7230 section 5.4 writes a Host with a port.
bool SplitHostPort(std::string_view apiHost, QString* host, quint16* port) {
  const auto colon = apiHost.find(':');
  if (colon == std::string_view::npos) {
    *host = QString::fromLatin1(apiHost.data(), static_cast<qsizetype>(apiHost.size()));
    *port = 80;
    return !apiHost.empty();
  }
  const std::string_view digits = apiHost.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (colon == 0 || digits.empty() || error != std::errc() ||
      end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return false;
  }
  *host = QString::fromLatin1(apiHost.data(), static_cast<qsizetype>(colon));
  *port = static_cast<quint16>(value);
  return true;
}

// The API server, host or host:port: ApiHost, fixed at build time. The stop
// tests build this file once more with PELLIX_UPSTREAM_ENV naming an
// environment variable that overrides it, so they can point the program at
// their own server; that goes once the settings file names the API server.
std::string_view UpstreamText() {
#ifdef PELLIX_UPSTREAM_ENV
  if (const char* text = std::getenv(PELLIX_UPSTREAM_ENV)) return text;
#endif
  return pellix::ApiHost;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("oauth_pellix"));

  // Taken over before the engine listens, so no signal finds it half-started.
  auto cleanStop = pellix::proxy::CleanStop::Install();
  if (!cleanStop) {
    Report(QStringLiteral("SIGTERM and SIGINT will end the proxy without a clean stop: ") +
           QString::fromStdString(cleanStop.error()));
  }

  pellix::proxy::WindowOptions options;
  options.settingsPath = pellix::MapUserPath(pellix::kSettingsWindowsPath);
  options.sendLogPath = pellix::MapUserPath(pellix::kSendLogWindowsPath);
  const std::string_view upstream = UpstreamText();
  if (!SplitHostPort(upstream, &options.upstreamHost, &options.upstreamPort)) {
    Report(QStringLiteral("API_HOST \"%1\" is neither a host nor host:port")
               .arg(QString::fromLatin1(upstream.data(), static_cast<qsizetype>(upstream.size()))));
    return 2;
  }

  // Without a display nobody could close an error box, so there the error
  // goes to stderr alone and the program ends.
  const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen");
  bool listenFailed = false;
  options.showError = [&listenFailed, headless](const QString& message) {
    listenFailed = true;
    Report(QStringLiteral("cannot listen: ") + message);
    if (!headless) QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), message);
  };

  pellix::proxy::TForm1 Form1(options);
  if (listenFailed && headless) return 1;

  if (!listenFailed) {
    Report(QStringLiteral("listening on port %1, settings %2, forwarding to %3:%4")
               .arg(Form1.ServerPort())
               .arg(QString::fromStdString(options.settingsPath), options.upstreamHost)
               .arg(options.upstreamPort));
  }
  const pellix::proxy::ProxyEngine* engine = Form1.Engine();
  QObject::connect(engine, &pellix::proxy::ProxyEngine::serverStatus, &app,
                   [](const QString& caption) { Report(QStringLiteral("Pellix: ") + caption); });
  QObject::connect(engine, &pellix::proxy::ProxyEngine::twitterStatus, &app,
                   [](const QString& caption) { Report(QStringLiteral("Twitter: ") + caption); });
  QObject::connect(engine, &pellix::proxy::ProxyEngine::outcome, &app, &Report);
  if (cleanStop) {
    QObject::connect(cleanStop->get(), &pellix::proxy::CleanStop::stopRequested, &app,
                     [engine = Form1.Engine()](int signalNumber) {
                       pellix::proxy::StopEngine(*engine, signalNumber, pellix::proxy::kStopGrace,
                                                 &Report, [] { QApplication::exit(0); });
                     });
  }

  Form1.show();
  return QApplication::exec();
}
