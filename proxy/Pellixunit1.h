#pragma once
// The proxy's window: three traffic tabs and two status labels. It reads the
// settings once at creation, starts the engine listening, and shows what the
// engine reports; the sockets and the request rules live in ProxyEngine.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "oauth/Clock.h"
#include "proxy/EngineConfig.h"
#include "proxy/ProxyEngine.h"
#include "proxy/ProxySettings.h"

namespace pellix::proxy {

namespace Ui {
class TForm1;
}

struct WindowOptions {
  std::string settingsPath;  // the INI file with sections USER and SYSTEM
  std::string sendLogPath;   // the engine's send log
  ApiOrigin defaultApi;      // the API when the settings name none: ApiHost in production
  Clock clock = SystemClockReading;
  EngineLimits limits;
  // A line the window keeps as the first of Memo_twitter_recv, where the
  // replies show up: why they will be refused (no settings file). Empty: none.
  QString notice;
  // Shows a start-up error (a settings value that cannot be used, a port that
  // cannot be opened); when empty, the platform's standard error box.
  std::function<void(const QString& message)> showError;
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(WindowOptions options, QWidget* parent = nullptr);
  ~TForm1() override;

  // The engine that owns the sockets; its signals carry status and outcomes.
  ProxyEngine* Engine() const { return engine_; }
  // The port actually listened on, 0 when listening failed.
  quint16 ServerPort() const;
  // Section SYSTEM as read at start; defaults when it could not be used.
  const SystemSettings& System() const { return system_; }
  // LISTEN, ALLOW and the TLS listener as read at start or the last reload.
  const ClientAccess& Access() const { return access_; }

  // Reads the settings file again for the exchanges that start from now on;
  // those under way keep theirs. A file or a value that cannot be used keeps
  // the settings in use, and a port that cannot be opened keeps the one
  // listened on. Returns the line for the log.
  QString Reload();

  // The credential texts FormCreate left in place.
  const std::string& ConsumerKey() const;
  const std::string& ConsumerSecret() const;
  const std::string& AccessToken() const;
  const std::string& AccessTokenSecret() const;
  const std::string& IdPassDigest() const { return IdPassDigest_; }

 private:
  static const OAuthKeys& ProgramKeys();
  void FormCreate();
  // TLS_PORT's listener as access says, its files read again; none without TLS_PORT.
  Status ListenTls(const ClientAccess& access);
  // The engine's configuration from the settings file, or why it cannot start.
  Result<EngineConfig> ReadSettings();
  // Wires the engine's reports to the labels, and to the memos through their
  // feeds: the memos change at most once per frame, and a hidden one only
  // once its tab is shown.
  void ConnectEngine();
  void ApplyMemos();

  struct Memos;

  std::unique_ptr<Ui::TForm1> ui_;
  WindowOptions options_;
  std::string IdPassDigest_;
  SystemSettings system_;
  ClientAccess access_;
  ProxyEngine* engine_ = nullptr;
  std::unique_ptr<Memos> memos_;
};

}  // namespace pellix::proxy
