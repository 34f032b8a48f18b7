// pellixsetting: writes the settings file that oauth_pellix reads, and asks a
// running oauth_pellix to read it again.

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <string>

#include "common/UserPaths.h"
#include "settingtool/Accounts.h"
#include "settingtool/CommandLine.h"
#include "settingtool/Setteingunit1.h"
#include "settingtool/TextMode.h"

// Options are handled before any display is needed. Help and version return 0, a bad option
// returns 2, and list, remove and text return their own run's code. Window mode falls back to the
// text questions when WindowPossible says no.
int main(int argc, char* argv[]) {
  const std::string settingsPath = pellix::MapUserPath(pellix::setting::SettingsFilePath);
  // The options first: --help and --version need no display.
  const pellix::setting::CommandLine line = pellix::setting::ParseCommandLine(argc, argv);
  switch (line.mode) {
    case pellix::setting::Mode::Help:
      std::fputs(pellix::setting::UsageText(settingsPath).c_str(), stdout);
      return 0;
    case pellix::setting::Mode::Version:
      std::fputs(pellix::setting::VersionText().c_str(), stdout);
      return 0;
    case pellix::setting::Mode::BadOption:
      // An empty problem means the parser only has the unknown option's text, so that text is
      // named; otherwise the parser's own sentence is printed.
      if (line.problem.empty()) {
        std::fprintf(stderr, "pellixsetting: unknown option %s\n", line.badOption.c_str());
      } else {
        std::fprintf(stderr, "pellixsetting: %s\n", line.problem.c_str());
      }
      // The usage follows the complaint on standard error. Exit code 2 keeps a bad command line
      // apart from RunTextMode's 1 for a refused run.
      std::fputs(pellix::setting::UsageText(settingsPath).c_str(), stderr);
      return 2;
    case pellix::setting::Mode::List:
      return pellix::setting::RunList(settingsPath, stdout, stderr);
    case pellix::setting::Mode::Remove:
      return pellix::setting::RunRemove(settingsPath, line.account, stdout, stderr);
    case pellix::setting::Mode::Text:
      return pellix::setting::RunTextMode(settingsPath, stdin, stdout, stderr, line.account);
    case pellix::setting::Mode::Window:
      break;
  }
  // Without a display Qt would abort; the terminal asks the same questions.
  if (!pellix::setting::WindowPossible()) {
    std::fputs(
        "pellixsetting: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): asking "
        "here, as pellixsetting --text does\n",
        stderr);
    return pellix::setting::RunTextMode(settingsPath, stdin, stdout, stderr, line.account);
  }

  QApplication application(argc, argv);
  try {
    // An exception from building or running the window is reported in a message box, not on
    // standard error.
    pellix::setting::TForm1 Form1(settingsPath, {}, nullptr, line.account);
    Form1.show();
    application.exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromUtf8(error.what()),
                          QMessageBox::Ok);
  }
  // The window's outcome never reaches the exit code: it is 0 even after the message box.
  return 0;
}
