#include "proxy/Pellixunit1.h"

#include <QFont>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/FormLook.h"
#include "common/IniFile.h"
#include "common/SettingsLint.h"
#include "proxy/MemoFeed.h"
#include "proxy/ProxyEngine.h"
#include "proxy/TlsFront.h"
#include "ui_Pellixunit1.h"

namespace pellix::proxy {

namespace {

// The OAuth values are of program lifetime: read from the settings by the
// first window created in the process, kept by every later one.
std::optional<OAuthKeys> gProgramKeys;

const QString kWaiting = QStringLiteral("wait ... ");

// Queued memo text and status captions go to the widgets at most this often:
// a repaint takes the thread for milliseconds, so under load it must come
// seldom enough that requests hardly ever wait behind one; four a second
// still reads as live.
constexpr std::chrono::milliseconds kMemoFrame{250};

// One memo and its feed. The memo takes the queued lines when the frame timer
// calls Apply while it is visible, or when it is shown: text laid out on a
// hidden tab would only be laid out again.
class MemoPane final : public QObject {
 public:
  explicit MemoPane(QPlainTextEdit* memo)
      : QObject(memo), memo_(memo), feed_(memo->maximumBlockCount()) {
    memo->installEventFilter(this);
  }

  MemoFeed& Feed() { return feed_; }

  void Apply() {
    if (memo_->isVisible()) ApplyNow();
  }

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Show) ApplyNow();
    return false;
  }

 private:
  void ApplyNow() {
    if (!feed_.Pending()) return;
    const MemoFeed::Batch batch = feed_.Take();
    if (batch.clearFirst) memo_->clear();
    if (!batch.lines.isEmpty()) memo_->appendPlainText(batch.lines.join(u'\n'));
  }

  QPlainTextEdit* memo_;
  MemoFeed feed_;
};

}  // namespace

// The panes belong to their memos; the timer runs while something is queued.
struct TForm1::Memos {
  explicit Memos(const Ui::TForm1& ui)
      : serverRecv(new MemoPane(ui.Memo_server_recv)),
        twitterSend(new MemoPane(ui.Memo_twitter_send)),
        body(new MemoPane(ui.EdBody)),
        twitterRecv(new MemoPane(ui.Memo_twitter_recv)) {}

  MemoPane* const serverRecv;
  MemoPane* const twitterSend;
  MemoPane* const body;
  MemoPane* const twitterRecv;
  // The labels' newest captions, shown with the next frame: a caption that
  // changes twice within one frame costs one repaint, not two.
  std::optional<QString> serverCaption;
  std::optional<QString> twitterCaption;
  QTimer frame;
};

TForm1::TForm1(WindowOptions options, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()), options_(std::move(options)) {
  ui_->setupUi(this);
  ApplyFormFace(*this);
  PaintAqua(*ui_->LServer);
  PaintAqua(*ui_->LTwitter);
  if (!options_.showError) {
    options_.showError = [this](const QString& message) {
      QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), message);
    };
  }
  FormCreate();
  if (!options_.notice.isEmpty()) {
    if (memos_) {
      memos_->twitterRecv->Feed().Append(options_.notice.toLocal8Bit());
      memos_->frame.start();
    } else {
      ui_->Memo_twitter_recv->setPlainText(options_.notice);
    }
  }
}

// The engine goes first: closing its sockets may still report to the widgets.
TForm1::~TForm1() {
  delete engine_;
  engine_ = nullptr;
}

quint16 TForm1::ServerPort() const {
  return engine_ != nullptr ? engine_->ServerPort() : 0;
}

const std::string& TForm1::ConsumerKey() const {
  return ProgramKeys().ConsumerKey;
}
const std::string& TForm1::ConsumerSecret() const {
  return ProgramKeys().ConsumerSecret;
}
const std::string& TForm1::AccessToken() const {
  return ProgramKeys().AccessToken;
}
const std::string& TForm1::AccessTokenSecret() const {
  return ProgramKeys().AccessTokenSecret;
}

const OAuthKeys& TForm1::ProgramKeys() {
  static const OAuthKeys kNone;
  return gProgramKeys ? *gProgramKeys : kNone;
}

Result<EngineConfig> TForm1::ReadSettings() {
  // A file that is there but cannot be read would start the proxy on the
  // defaults, refusing every post for no reason it could name. A missing file
  // is a first run.
  if (const SettingsFileCheck check = CheckSettingsFile(options_.settingsPath);
      check.state == SettingsFileState::Unreadable) {
    return Error{"settings file " + check.text};
  }
  const IniFile settings(options_.settingsPath);
  if (!gProgramKeys) gProgramKeys = ReadOAuthKeys(settings);
  Result<ProxySettings> read = ReadProxySettings(settings, *gProgramKeys, options_.defaultApi);
  if (!read) return Error{read.error()};
  IdPassDigest_ = read.value().IdPassDigest;
  Result<EngineConfig> config = EngineConfigFromSettings(read.value());
  if (!config) return config;
  system_ = std::move(read.value().system);
  access_ = std::move(read.value().access);
  config.value().sendLogPath = options_.sendLogPath;
  config.value().clock = options_.clock;
  config.value().limits = options_.limits;
  return config;
}

QString TForm1::Reload() {
  const auto line = [](Outcome outcome, const std::string& detail) {
    return QString::fromStdString(FormatOutcome(outcome, detail));
  };
  if (engine_ == nullptr) {
    return line(Outcome::ReloadRefused, "the proxy did not start; start it again instead");
  }
  // A file gone since the start is taken for a mistake, not for a wish to
  // refuse every post.
  if (const SettingsFileCheck check = CheckSettingsFile(options_.settingsPath);
      check.state != SettingsFileState::Readable) {
    return line(Outcome::ReloadRefused, "settings file " + check.text);
  }
  const IniFile settings(options_.settingsPath);
  // A reload is asked for to take new values, the OAuth ones among them.
  OAuthKeys keys = ReadOAuthKeys(settings);
  Result<ProxySettings> read = ReadProxySettings(settings, keys, options_.defaultApi);
  if (!read) return line(Outcome::ReloadRefused, read.error());
  Result<EngineConfig> config = EngineConfigFromSettings(read.value());
  if (!config) return line(Outcome::ReloadRefused, config.error());

  engine_->Reload(std::move(config.value()));
  gProgramKeys = std::move(keys);
  IdPassDigest_ = read.value().IdPassDigest;
  SystemSettings system = std::move(read.value().system);
  QString result = line(Outcome::Reloaded, options_.settingsPath) + QStringLiteral("; ") +
                   QString::fromStdString(DescribeSystemSettings(system));
  ClientAccess access = std::move(read.value().access);
  if (system.port != system_.port || access.listen != access_.listen) {
    const quint16 before = engine_->ServerPort();
    if (const Status listening = engine_->ListenAnew(access.listen, system.port); !listening) {
      result = line(Outcome::ReloadPortKept, DescribeListening(access.listen, system.port) +
                                                 " cannot be opened (" + listening.error() +
                                                 "); still listening on " +
                                                 DescribeListening(access_.listen, before));
      system.port = system_.port;
      access.listen = access_.listen;
    } else {
      result += QString::fromStdString("; now listening on " +
                                       DescribeListening(access.listen, engine_->ServerPort()));
    }
  }
  // The TLS files are read again, as a renewed certificate keeps its path.
  if (const Status tls = ListenTls(access); !tls) {
    result += QString::fromStdString("; " + tls.error() + "; the TLS listener in use is kept");
    access.tlsPort = access_.tlsPort;
    access.tlsCert = access_.tlsCert;
    access.tlsKey = access_.tlsKey;
  } else if (access.tlsPort != 0) {
    result += QStringLiteral("; TLS on port %1").arg(engine_->TlsPort());
  }
  system_ = std::move(system);
  access_ = std::move(access);
  return result;
}

Status TForm1::ListenTls(const ClientAccess& access) {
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

void TForm1::FormCreate() {
  Result<EngineConfig> config = ReadSettings();
  if (!config) {
    // The window still opens, with both labels empty and nothing listening.
    options_.showError(QString::fromStdString(config.error()));
    return;
  }
  engine_ = new ProxyEngine(std::move(config.value()), this);
  ConnectEngine();

  const Status listening = engine_->Listen(access_.listen, system_.port);
  if (!listening) {
    options_.showError(QStringLiteral("Cannot listen on port %1: %2")
                           .arg(system_.port)
                           .arg(QString::fromStdString(listening.error())));
    return;
  }
  if (const Status tls = ListenTls(access_); !tls) {
    options_.showError(QString::fromStdString(tls.error()));
    return;
  }
  ui_->LServer->setText(kWaiting);
  ui_->LTwitter->setText(kWaiting);
}

void TForm1::ConnectEngine() {
  Ui::TForm1& ui = *ui_;
  memos_ = std::make_unique<Memos>(ui);
  Memos& memos = *memos_;
  memos.frame.setSingleShot(true);
  memos.frame.setTimerType(Qt::CoarseTimer);
  memos.frame.setInterval(kMemoFrame);
  connect(&memos.frame, &QTimer::timeout, this, &TForm1::ApplyMemos);
  // Every report only queues, and makes sure a frame is coming.
  const auto queued = [&memos] {
    if (!memos.frame.isActive()) memos.frame.start();
  };

  connect(engine_, &ProxyEngine::serverStatus, this, [&memos, queued](const QString& caption) {
    memos.serverCaption = caption;
    queued();
  });
  connect(engine_, &ProxyEngine::twitterStatus, this, [&memos, queued](const QString& caption) {
    memos.twitterCaption = caption;
    queued();
  });
  connect(engine_, &ProxyEngine::clientConnected, this, [this, &memos, queued] {
    memos.serverRecv->Feed().Clear();
    memos.twitterRecv->Feed().Clear();
    if (!options_.notice.isEmpty()) memos.twitterRecv->Feed().Append(options_.notice.toLocal8Bit());
    queued();
  });
  connect(engine_, &ProxyEngine::serverReceived, this, [&memos, queued](const QByteArray& masked) {
    memos.serverRecv->Feed().Append(masked);
    queued();
  });
  connect(engine_, &ProxyEngine::twitterSendCleared, this, [&memos, queued] {
    memos.twitterSend->Feed().Clear();
    queued();
  });
  connect(engine_, &ProxyEngine::twitterSendLine, this, [&memos, queued](const QByteArray& line) {
    memos.twitterSend->Feed().Append(line);
    queued();
  });
  connect(engine_, &ProxyEngine::bodyShown, this, [&memos, queued](const QByteArray& body) {
    memos.body->Feed().Clear();
    memos.body->Feed().Append(body);
    queued();
  });
  connect(engine_, &ProxyEngine::twitterReceived, this, [&memos, queued](const QByteArray& text) {
    memos.twitterRecv->Feed().Append(text);
    queued();
  });
}

void TForm1::ApplyMemos() {
  for (MemoPane* pane :
       {memos_->serverRecv, memos_->twitterSend, memos_->body, memos_->twitterRecv}) {
    pane->Apply();
  }
  const std::pair<std::optional<QString>*, QLabel*> labels[] = {
      {&memos_->serverCaption, ui_->LServer}, {&memos_->twitterCaption, ui_->LTwitter}};
  for (const auto& [caption, label] : labels) {
    if (*caption && label->text() != **caption) label->setText(**caption);
    caption->reset();
  }
}

}  // namespace pellix::proxy
