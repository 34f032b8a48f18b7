#include "settingtool/Setteingunit1.h"

#include <QApplication>
#include <QByteArray>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <cstdint>
#include <utility>

#include "common/FormLook.h"
#include "common/IniFile.h"
#include "ui_Setteingunit1.h"

namespace pellix::setting {
namespace {

constexpr std::string_view kUserSection = "USER";

// The settings file and the Basic credential hold 8-bit text in the locale's
// encoding: the same bytes a local HTTP client puts into its credential.
std::string ToLocal8Bit(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString FromLocal8Bit(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TForm1::TForm1(std::string settingsPath, ErrorBox showError, QWidget* parent)
    : QWidget(parent), settingsPath_(std::move(settingsPath)), showError_(std::move(showError)) {
  Ui::TForm1 form;
  form.setupUi(this);
  ApplyFormFace(*this);
  Button1 = form.Button1;
  Panel1 = form.Panel1;
  Label2 = form.Label2;
  Label1 = form.Label1;
  Panel2 = form.Panel2;
  Label4 = form.Label4;
  Label3 = form.Label3;
  Panel3 = form.Panel3;
  Label5 = form.Label5;
  Label6 = form.Label6;
  EdCKey = form.EdCKey;
  EdCKeySecret = form.EdCKeySecret;
  EdToken = form.EdToken;
  EdTokenSecret = form.EdTokenSecret;
  EdAcc = form.EdAcc;
  EdPass = form.EdPass;
  Label7 = form.Label7;
  LBasicEncode = form.LBasicEncode;
  PaintAqua(*LBasicEncode);

  move(0, 0);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  // First in the tab order, so the button has the focus when the window opens.
  Button1->setFocus();
  FormCreate();
}

void TForm1::FormCreate() {
  // A missing file reads as empty values; reading never creates it.
  const IniFile settings(settingsPath_);
  EdCKey->setText(FromLocal8Bit(settings.ReadString(kUserSection, "Consumer_key", "")));
  EdCKeySecret->setText(FromLocal8Bit(settings.ReadString(kUserSection, "Consumer_secret", "")));
  EdToken->setText(FromLocal8Bit(settings.ReadString(kUserSection, "Access_Token", "")));
  EdTokenSecret->setText(
      FromLocal8Bit(settings.ReadString(kUserSection, "Access_Token_Secret", "")));
}

UserValues TForm1::Values() const {
  UserValues values;
  values.consumerKey = ToLocal8Bit(EdCKey->text());
  values.consumerSecret = ToLocal8Bit(EdCKeySecret->text());
  values.accessToken = ToLocal8Bit(EdToken->text());
  values.accessTokenSecret = ToLocal8Bit(EdTokenSecret->text());
  values.account = ToLocal8Bit(EdAcc->text());
  values.password = ToLocal8Bit(EdPass->text());
  return values;
}

void TForm1::Button1Click() {
  try {
    const Result<Written> written = WriteSettings(settingsPath_, Values());
    // A refused field writes nothing: the keys, ID_Pass and the token shown
    // stay as they were.
    if (!written) {
      ShowError(QString::fromUtf8(written.error()));
      return;
    }
    const std::string token = written->TokenText();
    LBasicEncode->setText(QString::fromLatin1(token.data(), static_cast<qsizetype>(token.size())));
  } catch (const std::exception& error) {
    // Keys written before the refused one stay written; the window stays open.
    ShowException(error);
  }
}

void TForm1::ShowException(const std::exception& error) {
  ShowError(QString::fromUtf8(error.what()));
}

void TForm1::ShowError(QString message) {
  if (!message.endsWith(u'.')) message += u'.';
  if (showError_) {
    showError_(message);
    return;
  }
  QMessageBox::critical(this, QApplication::applicationName(), message, QMessageBox::Ok);
}

}  // namespace pellix::setting
