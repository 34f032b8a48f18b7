#include "proxy/Pellixunit1.h"

#include <QFont>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMessageBox>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/IniFile.h"
#include "proxy/ProxyEngine.h"
#include "ui_Pellixunit1.h"

namespace pellix::proxy {

namespace {

// An OAuth value of program lifetime: read from the settings by the first
// window created in the process, kept by every later one.
struct ProgramText {
  std::string text;
  bool read = false;
};

ProgramText gConsumerKey;
ProgramText gConsumerSecret;
ProgramText gAccessToken;
ProgramText gAccessTokenSecret;

void ReadOnce(ProgramText& value, const IniFile& settings, std::string_view key) {
  if (value.read) return;
  value.text = settings.ReadString("USER", key, "");
  value.read = true;
}

const QString kWaiting = QStringLiteral("wait ... ");

// Bytes as the memos show them: 8-bit text in the local code page, one line
// per "\r\n".
QString Shown(const QByteArray& bytes) {
  QByteArray text = bytes;
  text.replace("\r\n", "\n");
  return QString::fromLocal8Bit(text);
}

}  // namespace

TForm1::TForm1(WindowOptions options, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()), options_(std::move(options)) {
  ui_->setupUi(this);
  // Tahoma is seldom installed off Windows; a narrow face keeps the
  // fixed-size labels unclipped where it is missing.
  QFont face = font();
  face.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed")});
  setFont(face);
  if (!options_.showError) {
    options_.showError = [this](const QString& message) {
      QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), message);
    };
  }
  FormCreate();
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
  return gConsumerKey.text;
}
const std::string& TForm1::ConsumerSecret() const {
  return gConsumerSecret.text;
}
const std::string& TForm1::AccessToken() const {
  return gAccessToken.text;
}
const std::string& TForm1::AccessTokenSecret() const {
  return gAccessTokenSecret.text;
}

Result<EngineConfig> TForm1::ReadSettings() {
  const IniFile settings(options_.settingsPath);
  ReadOnce(gConsumerKey, settings, "Consumer_key");
  ReadOnce(gConsumerSecret, settings, "Consumer_secret");
  ReadOnce(gAccessToken, settings, "Access_Token");
  ReadOnce(gAccessTokenSecret, settings, "Access_Token_Secret");
  IdPassDigest_ = settings.ReadString("USER", "ID_Pass", "");

  EngineConfig config;
  config.ConsumerKey = gConsumerKey.text;
  config.ConsumerSecret = gConsumerSecret.text;
  config.AccessToken = gAccessToken.text;
  config.AccessTokenSecret = gAccessTokenSecret.text;
  config.IdPassDigest = IdPassDigest_;
  const std::pair<std::string_view, const std::string*> oauthValues[] = {
      {"Consumer_key", &config.ConsumerKey},
      {"Consumer_secret", &config.ConsumerSecret},
      {"Access_Token", &config.AccessToken},
      {"Access_Token_Secret", &config.AccessTokenSecret},
  };
  for (const auto& [key, value] : oauthValues) {
    if (Status checked = CheckOAuthValue(key, *value); !checked) return Error{checked.error()};
  }

  Result<SystemSettings> system = ReadSystemSettings(settings, options_.defaultApi);
  if (!system) return Error{system.error()};
  system_ = std::move(system.value());
  if (!system_.caFile.empty()) {
    Result<QList<QSslCertificate>> authorities = LoadCaCertificates(system_.caFile);
    if (!authorities) return Error{authorities.error()};
    config.extraCaCertificates = std::move(authorities.value());
  }
  config.api = system_.api;
  config.httpProxy = system_.httpProxy;
  config.route = system_.route;
  config.signatureMethod = system_.signatureMethod;
  config.realm = system_.realm;
  config.trace = system_.trace;
  config.sendLogPath = options_.sendLogPath;
  config.clock = options_.clock;
  config.limits = options_.limits;
  return config;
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

  const Status listening = engine_->Listen(QHostAddress::Any, system_.port);
  if (!listening) {
    options_.showError(QStringLiteral("Cannot listen on port %1: %2")
                           .arg(system_.port)
                           .arg(QString::fromStdString(listening.error())));
    return;
  }
  ui_->LServer->setText(kWaiting);
  ui_->LTwitter->setText(kWaiting);
}

void TForm1::ConnectEngine() {
  Ui::TForm1& ui = *ui_;
  connect(engine_, &ProxyEngine::serverStatus, ui.LServer, &QLabel::setText);
  connect(engine_, &ProxyEngine::twitterStatus, ui.LTwitter, &QLabel::setText);
  connect(engine_, &ProxyEngine::clientConnected, this, [&ui] {
    ui.Memo_server_recv->clear();
    ui.Memo_twitter_recv->clear();
  });
  connect(engine_, &ProxyEngine::serverReceived, this,
          [&ui](const QByteArray& masked) { ui.Memo_server_recv->appendPlainText(Shown(masked)); });
  connect(engine_, &ProxyEngine::twitterSendCleared, ui.Memo_twitter_send, &QPlainTextEdit::clear);
  connect(engine_, &ProxyEngine::twitterSendLine, this,
          [&ui](const QByteArray& line) { ui.Memo_twitter_send->appendPlainText(Shown(line)); });
  connect(engine_, &ProxyEngine::bodyShown, this, [&ui](const QByteArray& body) {
    ui.EdBody->clear();
    ui.EdBody->appendPlainText(Shown(body));
  });
  connect(engine_, &ProxyEngine::twitterReceived, this,
          [&ui](const QByteArray& text) { ui.Memo_twitter_recv->appendPlainText(Shown(text)); });
}

}  // namespace pellix::proxy
