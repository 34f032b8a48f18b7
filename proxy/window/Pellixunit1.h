#pragma once
// The proxy's window: three traffic tabs, two status labels and the settings
// line. It shows what the engine and the settings coordinator report; the
// settings are read and the engine started by SettingsCoordinator, the
// sockets and the request rules live in ProxyEngine.

#include <QLabel>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "oauth/Clock.h"
#include "proxy/engine/EngineConfig.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/engine/SettingsCoordinator.h"
#include "proxy/engine/TimeSource.h"

namespace pellix::proxy {

namespace Ui {
class TForm1;
}

// Queued memo text and status captions go to the widgets at most this often:
// a repaint takes the thread for milliseconds, so under load it must come
// seldom enough that requests hardly ever wait behind one; four a second
// still reads as live.
inline constexpr std::chrono::milliseconds kMemoFrame{250};

struct WindowOptions {
  // The program's coordinator, already started: the window shows it and
  // starts nothing. When null, the window makes and starts its own from the
  // fields below.
  SettingsCoordinator* coordinator = nullptr;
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
  // Where the memo frame's alarm is set. The engine keeps its own time source
  // (CoordinatorOptions::time).
  TimeSource* frameTime = &RealTime();
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(WindowOptions options, QWidget* parent = nullptr);
  ~TForm1() override;

  // The engine that owns the sockets; its signals carry status and outcomes.
  ProxyEngine* Engine() const { return coordinator_->Engine(); }
  SettingsCoordinator* Coordinator() const { return coordinator_; }
  // The port actually listened on, 0 when listening failed.
  quint16 ServerPort() const { return coordinator_->ServerPort(); }
  // Section SYSTEM in use; defaults when it could not be used.
  const SystemSettings& System() const { return coordinator_->System(); }
  // LISTEN, ALLOW and the TLS listener in use.
  const ClientAccess& Access() const { return coordinator_->Access(); }

  // The credential texts FormCreate left in place.
  const std::string& ConsumerKey() const;
  const std::string& ConsumerSecret() const;
  const std::string& AccessToken() const;
  const std::string& AccessTokenSecret() const;
  const std::string& IdPassDigest() const { return coordinator_->Settings().IdPassDigest; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  static const OAuthKeys& ProgramKeys();
  void FormCreate();
  void ShowSettingsLine();
  // Wires the engine's reports to the labels, and to the memos through their
  // feeds: the memos change at most once per frame, and a hidden one only
  // once its tab is shown.
  void ConnectEngine();
  void ApplyMemos();

  struct Memos;

  std::unique_ptr<Ui::TForm1> ui_;
  WindowOptions options_;
  SettingsCoordinator* coordinator_ = nullptr;
  bool ownCoordinator_ = false;
  QLabel* settingsLine_ = nullptr;  // LSettings
  std::unique_ptr<Memos> memos_;
};

}  // namespace pellix::proxy
