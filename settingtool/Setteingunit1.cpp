/*
 * Builds the settings window and moves values between it and the settings file. The constructor
 * loads the designed form, keeps pointers to its controls, adds the connection panel below them,
 * then calls FormCreate, which reads the file's OAuth values and connection keys into the
 * controls. ShowPanel fills the panel's controls, and PanelValues reads them back as a Connection.
 * Button1Click passes the edits and the panel to WriteSettings along with panelAtOpen_, the panel
 * as last read or written, and then shows the token and the status. MakePanel4 has to run before
 * FormCreate, because ShowPanel fills the controls that MakePanel4 creates.
 */
#include "settingtool/Setteingunit1.h"

#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/FormLook.h"
#include "common/IniFile.h"
#include "common/PidFile.h"
#include "settingtool/Accounts.h"
#include "ui_Setteingunit1.h"

namespace pellix::setting {
namespace {

// The settings file and the Basic credential hold 8-bit text in the locale's
// encoding: the same bytes a local HTTP client puts into its credential.
std::string ToLocal8Bit(const QString& text) {
  // The length is passed explicitly, so every byte of the encoded text is kept, including any zero
  // bytes.
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The reverse of ToLocal8Bit: the string's bytes are decoded with the locale's encoding up to its
// full size, not up to the first zero byte.
QString FromLocal8Bit(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// A string_view need not end in a zero byte, so the size is passed instead of relying on a
// terminator.
QString Latin1(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The connection panel continues the window's grid: labels at x 4, 110 wide,
// 8 below the top of their field's row; fields at x 120, rows 27 apart.
// Below the original 288 pixels: the panel's title, the panel, the status line.
constexpr int kTitleTop = 292;
// The panel's top is 18 pixels below the title's top (292), leaving room for the 15-pixel title
// line.
constexpr int kPanel4Top = 310;
constexpr int kPanel4Height = 227;
// 310 + 227 + 6 puts the status line at 543, and 543 + 15 + 6 makes the window 564 high.
constexpr int kStatusTop = kPanel4Top + kPanel4Height + 6;
constexpr int kFormHeight = kStatusTop + 15 + 6;
// One top per panel row, starting at 8 and 27 apart; RowLabel's row argument indexes this table,
// so rows 0 to 7 are the only valid ones.
constexpr int kRowTop[] = {8, 35, 62, 89, 116, 143, 170, 197};

// The widget is created with a parent, so the parent owns it and deletes it; the object name lets
// it be found by name like the designed controls.
template <typename T>
T* Place(QWidget* parent, const char* name, QRect geometry) {
  auto* widget = new T(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(geometry);
  return widget;
}

QLabel* RowLabel(QWidget* parent, const char* name, std::string_view caption, int row) {
  // Placed 8 below the row's top so the 13-pixel caption lines up with the text of the 21-pixel
  // field beside it.
  auto* label = Place<QLabel>(parent, name, {4, kRowTop[row] + 8, 110, 13});
  // Plain text, so a caption is never read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(Latin1(caption));
  return label;
}

// Selects the item of that text, adding it when the list lacks it: a value
// the file holds is shown as it stands, so that an untouched panel writes it
// back unchanged.
void SelectText(QComboBox& box, const QString& text) {
  // For example, a file whose route is not in kRouteNames gets one more item, and that item is
  // selected.
  int index = box.findText(text);
  if (index < 0) {
    box.addItem(text);
    index = box.count() - 1;
  }
  box.setCurrentIndex(index);
}

}  // namespace

TForm1::TForm1(std::string settingsPath, ErrorBox showError, QWidget* parent, std::string account)
    : QWidget(parent),
      settingsPath_(std::move(settingsPath)),
      account_(std::move(account)),
      showError_(std::move(showError)) {
  // The form object only sets up the widgets; they are children of this window, so the pointers
  // copied below remain valid after it goes out of scope.
  Ui::TForm1 form;
  form.setupUi(this);
  if (!account_.empty()) {
    // The title names the section being edited, so windows opened for different accounts can be
    // told apart.
    setWindowTitle(windowTitle() + " [" + QString::fromStdString(AccountSection(account_)) + "]");
  }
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

  // Must come before FormCreate: ShowPanel fills the controls made here.
  MakePanel4();

  move(0, 0);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  // First in the tab order, so the button has the focus when the window opens.
  Button1->setFocus();
  FormCreate();
}

void TForm1::MakePanel4() {
  // The window grows downward by one panel; the controls above keep their places.
  resize(width(), kFormHeight);
  // The button above writes this panel too: the title says so.
  Label16 = Place<QLabel>(this, "Label16", {12, kTitleTop, 501, 15});
  Label16->setTextFormat(Qt::PlainText);
  Label16->setText(
      QString::fromUtf8(kConnectionTitle.data(), static_cast<qsizetype>(kConnectionTitle.size())));
  Panel4 = Place<QFrame>(this, "Panel4", {8, kPanel4Top, 505, kPanel4Height});
  Panel4->setFrameShape(QFrame::Panel);
  Panel4->setFrameShadow(QFrame::Raised);

  Label8 = RowLabel(Panel4, "Label8", kPortLabel, 0);
  EdPort = Place<QLineEdit>(Panel4, "EdPort", {120, kRowTop[0], 60, 21});
  LPortNote = Place<QLabel>(Panel4, "LPortNote", {188, kRowTop[0] + 4, 301, 13});
  LPortNote->setTextFormat(Qt::PlainText);

  Label9 = RowLabel(Panel4, "Label9", kApiLabel, 1);
  CbApi = Place<QComboBox>(Panel4, "CbApi", {120, kRowTop[1], 369, 21});
  // The items follow kApiChoices' order, because PanelValues and ShowPanel convert between an
  // index and a choice through that array.
  for (ApiChoice choice : kApiChoices)
    CbApi->addItem(QString::fromStdString(ApiChoiceName(choice)));

  Label10 = RowLabel(Panel4, "Label10", kApiUrlLabel, 2);
  EdApiUrl = Place<QLineEdit>(Panel4, "EdApiUrl", {120, kRowTop[2], 369, 21});
  EdApiUrl->setPlaceholderText(QStringLiteral("https://host[:port]"));

  Label11 = RowLabel(Panel4, "Label11", kRouteLabel, 3);
  CbRoute = Place<QComboBox>(Panel4, "CbRoute", {120, kRowTop[3], 120, 21});
  for (std::string_view route : kRouteNames) CbRoute->addItem(Latin1(route));
  Label12 = Place<QLabel>(Panel4, "Label12", {256, kRowTop[3] + 8, 96, 13});
  Label12->setTextFormat(Qt::PlainText);
  Label12->setText(Latin1(kSignatureLabel));
  CbSignature = Place<QComboBox>(Panel4, "CbSignature", {354, kRowTop[3], 135, 21});
  for (std::string_view method : kSignatureMethodNames) CbSignature->addItem(Latin1(method));

  Label13 = RowLabel(Panel4, "Label13", kCaFileLabel, 4);
  EdCaFile = Place<QLineEdit>(Panel4, "EdCaFile", {120, kRowTop[4], 337, 21});
  EdCaFile->setPlaceholderText(QStringLiteral("none: the system's CAs only"));
  Button2 = Place<QPushButton>(Panel4, "Button2", {461, kRowTop[4], 28, 21});
  Button2->setText(QStringLiteral("..."));

  Label14 = RowLabel(Panel4, "Label14", kHttpProxyLabel, 5);
  EdHttpProxy = Place<QLineEdit>(Panel4, "EdHttpProxy", {120, kRowTop[5], 369, 21});
  EdHttpProxy->setPlaceholderText(QStringLiteral("none: straight to the API (http://host:port)"));

  Label17 = RowLabel(Panel4, "Label17", kListenLabel, 6);
  CbListen = Place<QComboBox>(Panel4, "CbListen", {120, kRowTop[6], 369, 21});
  for (ListenChoice choice : kListenChoices)
    CbListen->addItem(QString::fromStdString(ListenChoiceName(choice, {})));

  Label15 = RowLabel(Panel4, "Label15", kSettingsFileLabel, 7);
  LSettingsFile = Place<QLabel>(Panel4, "LSettingsFile", {120, kRowTop[7] + 8, 369, 13});
  LSettingsFile->setTextFormat(Qt::PlainText);
  LSettingsFile->setText(QString::fromStdString(settingsPath_));
  LSettingsFile->setToolTip(LSettingsFile->text());
  LSettingsFile->setTextInteractionFlags(Qt::TextSelectableByMouse);

  LStatus = Place<QLabel>(this, "LStatus", {12, kStatusTop, 501, 15});
  LStatus->setTextFormat(Qt::PlainText);
  LStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

  // After the original fields, in the panel's reading order.
  QWidget* order[] = {EdPass,   EdPort,  CbApi,       EdApiUrl, CbRoute, CbSignature,
                      EdCaFile, Button2, EdHttpProxy, CbListen, Button1};
  // Each pair links one widget to the next: 11 widgets give 10 calls, ending on Button1.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  // The signals are connected only after the lists are filled: adding the first item to an empty
  // combo box changes its index, and the handlers must not run on a half-built panel.
  connect(CbApi, &QComboBox::currentIndexChanged, this, &TForm1::CbApiChange);
  connect(EdPort, &QLineEdit::textChanged, this, &TForm1::EdPortChange);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
}

Connection TForm1::PanelValues() const {
  Connection panel;
  panel.port = ToLocal8Bit(EdPort->text());
  // An empty combo box reports index -1; clamping it to 0 keeps the array index in range.
  panel.api = kApiChoices[static_cast<std::size_t>(std::max(0, CbApi->currentIndex()))];
  panel.apiUrl = ToLocal8Bit(EdApiUrl->text());
  panel.route = ToLocal8Bit(CbRoute->currentText());
  panel.signatureMethod = ToLocal8Bit(CbSignature->currentText());
  panel.caFile = ToLocal8Bit(EdCaFile->text());
  panel.httpProxy = ToLocal8Bit(EdHttpProxy->text());
  // The third item, when there, is the file's own value, kept as it stands.
  const int listen = CbListen->currentIndex();
  if (listen >= 0 && static_cast<std::size_t>(listen) < kListenChoices.size()) {
    panel.listen = kListenChoices[static_cast<std::size_t>(listen)];
  } else {
    panel.listen = ListenChoice::AsFile;
    // The item's data holds the file's raw LISTEN bytes, stored by ShowPanel, so the value is
    // written back unchanged rather than rebuilt from the displayed name.
    panel.listenValue = CbListen->currentData().toByteArray().toStdString();
  }
  return panel;
}

void TForm1::ShowPanel(const Connection& connection) {
  EdPort->setText(FromLocal8Bit(connection.port));
  EdApiUrl->setText(FromLocal8Bit(connection.apiUrl));
  SelectText(*CbRoute, FromLocal8Bit(connection.route));
  SelectText(*CbSignature, FromLocal8Bit(connection.signatureMethod));
  EdCaFile->setText(FromLocal8Bit(connection.caFile));
  EdHttpProxy->setText(FromLocal8Bit(connection.httpProxy));
  // Removes the file-value item from a previous fill, so there is never more than one; with two
  // choices, a count of 3 drops back to 2.
  while (CbListen->count() > static_cast<int>(kListenChoices.size())) {
    CbListen->removeItem(CbListen->count() - 1);
  }
  if (connection.listen == ListenChoice::AsFile) {
    // The item's text is the readable name, and its data carries the exact value that PanelValues
    // reads back.
    CbListen->addItem(FromLocal8Bit(ListenChoiceName(ListenChoice::AsFile, connection.listenValue)),
                      QByteArray::fromStdString(connection.listenValue));
    CbListen->setCurrentIndex(CbListen->count() - 1);
  } else {
    CbListen->setCurrentIndex(static_cast<int>(
        std::find(kListenChoices.begin(), kListenChoices.end(), connection.listen) -
        kListenChoices.begin()));
  }
  const int api = static_cast<int>(
      std::find(kApiChoices.begin(), kApiChoices.end(), connection.api) - kApiChoices.begin());
  // setCurrentIndex emits nothing when the index does not change, so the handler is called
  // directly; otherwise the preset fields and their enabled state would go stale.
  if (CbApi->currentIndex() == api) {
    CbApiChange();
  } else {
    CbApi->setCurrentIndex(api);
  }
  // Called directly for the same reason: setText emits textChanged only when the text actually
  // changes.
  EdPortChange();
}

void TForm1::CbApiChange() {
  // Reads the whole panel so WithPresetFields can fill the preset's URL, route and signature from
  // the selected API.
  const Connection panel = PanelValues();
  const bool other = panel.api == ApiChoice::Other;
  // A preset shows what it stands for; "Other" starts from what was shown.
  if (!other) {
    const Connection preset = WithPresetFields(panel);
    EdApiUrl->setText(FromLocal8Bit(preset.apiUrl));
    SelectText(*CbRoute, FromLocal8Bit(preset.route));
    SelectText(*CbSignature, FromLocal8Bit(preset.signatureMethod));
  }
  for (QWidget* field : {static_cast<QWidget*>(EdApiUrl), static_cast<QWidget*>(CbRoute),
                         static_cast<QWidget*>(CbSignature)}) {
    // These three fields can be edited only for Other; a preset's values are shown but locked.
    field->setEnabled(other);
  }
}

void TForm1::EdPortChange() {
  const bool privileged = PrivilegedPort(ToLocal8Bit(EdPort->text()));
  LPortNote->setText(privileged ? Latin1(kPrivilegedPortNote) : QString());
  // A normal user's proxy could not listen there: the note says what to do.
  LPortNote->setToolTip(privileged && ::geteuid() != 0 ? Latin1(kPortFix) : QString());
}

void TForm1::Button2Click() {
  const QString current = EdCaFile->text();
  // A chooser set through SetFileChooser replaces the dialog; the dialog opens in the folder of
  // the current path, or in its default place when the field is empty.
  const QString chosen = chooseFile_
                             ? chooseFile_(current)
                             : QFileDialog::getOpenFileName(
                                   this, Latin1(FieldName(kCaFileLabel)),
                                   current.isEmpty() ? QString() : QFileInfo(current).path(),
                                   QStringLiteral("PEM certificates (*.pem *.crt);;All files (*)"));
  // An empty result means the user cancelled, and the field keeps what it held.
  if (!chosen.isEmpty()) EdCaFile->setText(chosen);
}

void TForm1::FormCreate() {
  // A missing file reads as empty values; reading never creates it.
  const IniFile settings(settingsPath_);
  const std::string section = AccountSection(account_);
  EdCKey->setText(FromLocal8Bit(settings.ReadString(section, "Consumer_key", "")));
  EdCKeySecret->setText(FromLocal8Bit(settings.ReadString(section, "Consumer_secret", "")));
  EdToken->setText(FromLocal8Bit(settings.ReadString(section, "Access_Token", "")));
  EdTokenSecret->setText(FromLocal8Bit(settings.ReadString(section, "Access_Token_Secret", "")));
  // panelAtOpen_ holds the file's values even when a new file shows ForNewFile's defaults, so
  // those defaults differ from it and are written by the first press.
  panelAtOpen_ = ReadConnection(settings);
  // A new file starts on "this computer only"; the press writes it.
  ShowPanel(NewSettingsFile(settingsPath_) ? ForNewFile(panelAtOpen_) : panelAtOpen_);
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
    // Read once, so the same panel is both written and kept as the new baseline.
    const Connection panel = PanelValues();
    const Result<Written> written =
        WriteSettings(settingsPath_, Values(), panelAtOpen_, panel, account_);
    // A refused field writes nothing: the keys, ID_Pass and the token shown
    // stay as they were.
    if (!written) {
      LStatus->setText(QStringLiteral("Nothing was written."));
      ShowError(QString::fromUtf8(written.error()) + QStringLiteral(". Nothing was written."));
      return;
    }
    // Only after a successful write: the next press then writes only what changes after this one.
    panelAtOpen_ = panel;
    const std::string token = written->TokenText();
    // The token is either Base64 or one of the fixed notes, all ASCII, so Latin-1 decoding shows
    // it unchanged.
    LBasicEncode->setText(QString::fromLatin1(token.data(), static_cast<qsizetype>(token.size())));
    const std::string saved = ApplySavedSettings(settingsPath_);
    // The status line shows the text ApplySavedSettings returns for the file just written.
    LStatus->setText(QString::fromStdString(saved));
    LStatus->setToolTip(LStatus->text());
  } catch (const std::exception& error) {
    // Keys written before the refused one stay written; the window stays open.
    LStatus->setText(QString::fromUtf8(error.what()));
    ShowException(error);
  }
}

void TForm1::ShowException(const std::exception& error) {
  ShowError(QString::fromUtf8(error.what()));
}

void TForm1::ShowError(QString message) {
  // Makes every message end in exactly one period; the refusal message built in Button1Click
  // already has one, so nothing is added to it.
  if (!message.endsWith(u'.')) message += u'.';
  if (showError_) {
    showError_(message);
    return;
  }
  // With no ErrorBox given, a modal box titled with the application's name is shown.
  QMessageBox::critical(this, QApplication::applicationName(), message, QMessageBox::Ok);
}

}  // namespace pellix::setting
