#include "proxy/window/Pellixunit1.h"

#include <QFont>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/FormLook.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/TlsFront.h"
#include "proxy/window/MemoFeed.h"
#include "ui_Pellixunit1.h"

namespace pellix::proxy {

namespace {

// The OAuth values are of program lifetime: read from the settings by the
// first window created in the process, kept by every later one.
std::optional<OAuthKeys> gProgramKeys;

const QString kWaiting = QStringLiteral("wait ... ");

// The form's own height (338) and one line more for the settings line.
constexpr int kFormHeightWithSettingsLine = 354;

// One memo and its feed. The memo takes the queued lines when the frame timer
// calls Apply while it is visible, or when it is shown: text laid out on a
// hidden tab would only be laid out again. A notice stays the memo's first
// line: it is put back after every clear.
class MemoPane final : public QObject {
 public:
  MemoPane(QPlainTextEdit* memo, QString notice = {})
      : QObject(memo), memo_(memo), feed_(memo->maximumBlockCount()), notice_(std::move(notice)) {
    memo->installEventFilter(this);
    if (!notice_.isEmpty()) memo->setPlainText(notice_);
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
    if (batch.clearFirst) {
      memo_->clear();
      if (!notice_.isEmpty()) memo_->appendPlainText(notice_);
    }
    if (!batch.lines.isEmpty()) memo_->appendPlainText(batch.lines.join(u'\n'));
  }

  QPlainTextEdit* memo_;
  MemoFeed feed_;
  QString notice_;
};

}  // namespace

// The panes belong to their memos; the frame's alarm is set while something
// is queued.
struct TForm1::Memos {
  Memos(const Ui::TForm1& ui, const QString& notice)
      : serverRecv(new MemoPane(ui.Memo_server_recv)),
        twitterSend(new MemoPane(ui.Memo_twitter_send)),
        body(new MemoPane(ui.EdBody)),
        twitterRecv(new MemoPane(ui.Memo_twitter_recv, notice)) {}

  std::array<MemoPane*, 4> Panes() const { return {serverRecv, twitterSend, body, twitterRecv}; }

  MemoPane* const serverRecv;
  MemoPane* const twitterSend;
  MemoPane* const body;
  MemoPane* const twitterRecv;
  // The labels' newest captions, shown with the next frame: a caption that
  // changes twice within one frame costs one repaint, not two.
  std::optional<QString> serverCaption;
  std::optional<QString> twitterCaption;
  std::unique_ptr<Alarm> frame;
  bool frameDue = false;
};

TForm1::TForm1(WindowOptions options, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()), options_(std::move(options)) {
  ui_->setupUi(this);
  // One line below the two status labels: what standard error says of the
  // settings, for whoever started the proxy from a menu.
  resize(width(), kFormHeightWithSettingsLine);
  settingsLine_ = new QLabel(this);
  settingsLine_->setObjectName(QStringLiteral("LSettings"));
  settingsLine_->setGeometry(8, 335, width() - 16, 13);
  ApplyFormFace(*this);
  PaintAqua(*ui_->LServer);
  PaintAqua(*ui_->LTwitter);
  if (!options_.showError) {
    options_.showError = [this](const QString& message) {
      QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), message);
    };
  }
  // A notice is a sentence, not traffic: it wraps at the memo's edge.
  if (!options_.notice.isEmpty()) {
    ui_->Memo_twitter_recv->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  }
  memos_ = std::make_unique<Memos>(*ui_, options_.notice);
  // Not shown yet: nothing is queued until it is.
  for (MemoPane* pane : memos_->Panes()) pane->Feed().SetTaking(false);
  FormCreate();
}

// The engine goes first: closing its sockets may still report to the widgets.
TForm1::~TForm1() {
  if (ownCoordinator_) delete coordinator_;
  coordinator_ = nullptr;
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

void TForm1::FormCreate() {
  coordinator_ = options_.coordinator;
  Status started;
  if (coordinator_ == nullptr) {
    CoordinatorOptions coordinatorOptions;
    coordinatorOptions.source.path = options_.settingsPath;
    coordinatorOptions.source.defaultApi = options_.defaultApi;
    coordinatorOptions.sendLogPath = options_.sendLogPath;
    coordinatorOptions.clock = options_.clock;
    coordinatorOptions.limits = options_.limits;
    coordinator_ = new SettingsCoordinator(std::move(coordinatorOptions));
    ownCoordinator_ = true;
    started = coordinator_->Start(gProgramKeys);
  }
  connect(coordinator_, &SettingsCoordinator::settingsShown, this, [this] {
    // A reload is asked for to take new values, the OAuth ones among them.
    if (coordinator_->Engine() != nullptr) gProgramKeys = coordinator_->Settings().keys;
    ShowSettingsLine();
  });
  if (!gProgramKeys && coordinator_->Engine() != nullptr) {
    gProgramKeys = coordinator_->Settings().keys;
  }
  ShowSettingsLine();
  if (!started) {
    // The window still opens, with both labels empty and nothing listening.
    options_.showError(QString::fromStdString(started.error()));
  }
  if (coordinator_->Engine() == nullptr) return;
  ConnectEngine();
  if (coordinator_->ServerPort() == 0) return;
  ui_->LServer->setText(kWaiting);
  ui_->LTwitter->setText(kWaiting);
}

void TForm1::ShowSettingsLine() {
  settingsLine_->setText(coordinator_->StatusLine());
  settingsLine_->setToolTip(coordinator_->StatusDetails());
}

void TForm1::showEvent(QShowEvent* event) {
  // Traffic is queued for the memos only while someone can see them.
  for (MemoPane* pane : memos_->Panes()) pane->Feed().SetTaking(true);
  QWidget::showEvent(event);
}

void TForm1::hideEvent(QHideEvent* event) {
  for (MemoPane* pane : memos_->Panes()) pane->Feed().SetTaking(false);
  QWidget::hideEvent(event);
}

void TForm1::ConnectEngine() {
  ProxyEngine* engine = coordinator_->Engine();
  Memos& memos = *memos_;
  memos.frame = options_.frameTime->MakeAlarm([this] { ApplyMemos(); });
  // Every report only queues, and makes sure a frame is coming.
  const auto queued = [&memos] {
    if (memos.frameDue) return;
    memos.frameDue = true;
    memos.frame->Start(kMemoFrame);
  };

  connect(engine, &ProxyEngine::serverStatus, this, [&memos, queued](const QString& caption) {
    memos.serverCaption = caption;
    queued();
  });
  connect(engine, &ProxyEngine::twitterStatus, this, [&memos, queued](const QString& caption) {
    memos.twitterCaption = caption;
    queued();
  });
  connect(engine, &ProxyEngine::clientConnected, this, [&memos, queued] {
    memos.serverRecv->Feed().Clear();
    memos.twitterRecv->Feed().Clear();
    queued();
  });
  connect(engine, &ProxyEngine::serverReceived, this, [&memos, queued](const QByteArray& masked) {
    memos.serverRecv->Feed().Append(masked);
    queued();
  });
  connect(engine, &ProxyEngine::twitterSendCleared, this, [&memos, queued] {
    memos.twitterSend->Feed().Clear();
    queued();
  });
  connect(engine, &ProxyEngine::twitterSendLine, this, [&memos, queued](const QByteArray& line) {
    memos.twitterSend->Feed().Append(line);
    queued();
  });
  connect(engine, &ProxyEngine::bodyShown, this, [&memos, queued](const QByteArray& body) {
    memos.body->Feed().Clear();
    memos.body->Feed().Append(body);
    queued();
  });
  connect(engine, &ProxyEngine::twitterReceived, this, [&memos, queued](const QByteArray& text) {
    memos.twitterRecv->Feed().Append(text);
    queued();
  });
}

void TForm1::ApplyMemos() {
  memos_->frameDue = false;
  for (MemoPane* pane : memos_->Panes()) pane->Apply();
  const std::pair<std::optional<QString>*, QLabel*> labels[] = {
      {&memos_->serverCaption, ui_->LServer}, {&memos_->twitterCaption, ui_->LTwitter}};
  for (const auto& [caption, label] : labels) {
    if (*caption && label->text() != **caption) label->setText(**caption);
    caption->reset();
  }
}

}  // namespace pellix::proxy
