#pragma once
// The settings window of pellixsetting: the four OAuth values and the local
// account and password, written to the settings file that oauth_pellix reads.

#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "settingtool/ConnectionSettings.h"
#include "settingtool/SettingsWrite.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pellix::setting {

// Where the settings file lives, as written on Windows; MapUserPath gives the
// file on this platform.
inline constexpr std::string_view SettingsFilePath = "c:/user/mornel_pellix.ini";

// Shows an error to the user; the default is the application's modal error box.
using ErrorBox = std::function<void(const QString& message)>;
// Asks for a file, starting at the one given; empty when the user cancels.
// The default is the platform's file dialog.
using FileChooser = std::function<QString(const QString& current)>;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // settingsPath: the file both handlers open. showError: where a refused
  // write or a refused field is reported; empty means the standard error box.
  // account: the OAuth values and ID_Pass of [USER:<account>] are edited,
  // and the title names it; empty edits [USER].
  explicit TForm1(std::string settingsPath, ErrorBox showError = {}, QWidget* parent = nullptr,
                  std::string account = {});

  const std::string& SettingsPath() const { return settingsPath_; }
  void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

  // The controls of Setteingunit1.ui, owned by the window.
  QPushButton* Button1 = nullptr;
  QFrame* Panel1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label1 = nullptr;
  QFrame* Panel2 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label3 = nullptr;
  QFrame* Panel3 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* EdCKey = nullptr;
  QLineEdit* EdCKeySecret = nullptr;
  QLineEdit* EdToken = nullptr;
  QLineEdit* EdTokenSecret = nullptr;
  QLineEdit* EdAcc = nullptr;
  QLineEdit* EdPass = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* LBasicEncode = nullptr;

  // The connection panel below them: [SYSTEM]'s keys.
  QFrame* Panel4 = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* EdPort = nullptr;
  QLabel* LPortNote = nullptr;
  QLabel* Label9 = nullptr;
  QComboBox* CbApi = nullptr;
  QLabel* Label10 = nullptr;
  QLineEdit* EdApiUrl = nullptr;
  QLabel* Label11 = nullptr;
  QComboBox* CbRoute = nullptr;
  QLabel* Label12 = nullptr;
  QComboBox* CbSignature = nullptr;
  QLabel* Label13 = nullptr;
  QLineEdit* EdCaFile = nullptr;
  QPushButton* Button2 = nullptr;
  QLabel* Label14 = nullptr;
  QLineEdit* EdHttpProxy = nullptr;
  // Who may connect: LISTEN's two choices, and the file's own value as a third.
  QLabel* Label17 = nullptr;
  QComboBox* CbListen = nullptr;
  QLabel* Label15 = nullptr;
  QLabel* LSettingsFile = nullptr;
  // The connection panel's title, above it, and the status line below it:
  // what the last press wrote, and whether the running proxy took it.
  QLabel* Label16 = nullptr;
  QLabel* LStatus = nullptr;

 public slots:
  void Button1Click();
  void Button2Click();
  void CbApiChange();
  void EdPortChange();

 private:
  void FormCreate();
  void MakePanel4();
  // The connection panel as its controls hold it.
  Connection PanelValues() const;
  void ShowPanel(const Connection& connection);
  // The five edits as the bytes the file and the Basic credential hold.
  UserValues Values() const;
  void ShowException(const std::exception& error);
  void ShowError(QString message);

  std::string settingsPath_;
  std::string account_;
  ErrorBox showError_;
  FileChooser chooseFile_;
  // The panel as the file gave it, or as last written: only what differs
  // from it is written.
  Connection panelAtOpen_;
};

}  // namespace pellix::setting
