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

#include "common/Base64.h"
#include "common/FormLook.h"
#include "common/IniFile.h"
#include "common/Md5.h"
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

bool TForm1::CheckOAuthFields() {
  const std::pair<const QLabel*, const QLineEdit*> fields[] = {
      {Label1, EdCKey}, {Label2, EdCKeySecret}, {Label3, EdToken}, {Label4, EdTokenSecret}};
  for (const auto& [label, edit] : fields) {
    // The bytes that would be written, so the length counts what the file holds.
    const Status valid = IniFile::CheckValue(ToLocal8Bit(edit->text()));
    if (valid) continue;
    // The field as its label names it: "Consumer secret: " becomes "Consumer secret".
    QString name = label->text().trimmed();
    if (name.endsWith(u':')) name.chop(1);
    ShowError(name.trimmed() + u' ' + QString::fromUtf8(valid.error()));
    return false;
  }
  return true;
}

void TForm1::Button1Click() {
  // A refused field writes nothing: the keys, ID_Pass and the token shown stay
  // as they were.
  if (!CheckOAuthFields()) return;
  try {
    // The first write creates the folder where the platform has one of its own.
    IniFile settings(settingsPath_);
    settings.WriteString(kUserSection, "Consumer_key", ToLocal8Bit(EdCKey->text()));
    settings.WriteString(kUserSection, "Consumer_secret", ToLocal8Bit(EdCKeySecret->text()));
    settings.WriteString(kUserSection, "Access_Token", ToLocal8Bit(EdToken->text()));
    settings.WriteString(kUserSection, "Access_Token_Secret", ToLocal8Bit(EdTokenSecret->text()));

    // An empty account and password would let in anyone who sends "Basic Og==",
    // and a window opened only to change the keys leaves them empty: the stored
    // digest stays then.
    if (EdAcc->text().isEmpty() && EdPass->text().isEmpty()) {
      LBasicEncode->setText(QString::fromLatin1(kCredentialKept.data(),
                                                static_cast<qsizetype>(kCredentialKept.size())));
      return;
    }
    // The Basic credential (RFC 7617): account ":" password, as typed.
    const std::string credential = ToLocal8Bit(EdAcc->text() + u':' + EdPass->text());
    // Encoded whole however long: the proxy compares the digest of the
    // client's full token, so a cut text would never match.
    const std::string basic = Base64Text(credential);
    LBasicEncode->setText(QString::fromLatin1(basic.data(), static_cast<qsizetype>(basic.size())));
    // Only the digest is stored; the proxy compares it with the client's token.
    settings.WriteString(kUserSection, "ID_Pass", Md5Hex(basic.c_str()));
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
