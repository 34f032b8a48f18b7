// pellixsetting: writes the settings file that oauth_pellix reads at its start.

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "common/UserPaths.h"
#include "settingtool/Setteingunit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  try {
    pellix::setting::TForm1 Form1(pellix::MapUserPath(pellix::setting::SettingsFilePath));
    Form1.show();
    application.exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromUtf8(error.what()),
                          QMessageBox::Ok);
  }
  return 0;
}
