#include "settingtool/CommandLine.h"

#include <cstdlib>

namespace pellix::setting {

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // --help and --version win over anything else on the line, as GNU tools do.
    if (argument == "--help" || argument == "-h") return {Mode::Help, {}};
    if (argument == "--version") return {Mode::Version, {}};
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--text") {
      line.mode = Mode::Text;
    } else {
      return {Mode::BadOption, std::string(argument)};
    }
  }
  return line;
}

bool WindowPossible() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

std::string UsageText(std::string_view settingsPath) {
  std::string text =
      "Usage: pellixsetting [--text]\n"
      "Writes the settings file that oauth_pellix reads, its [USER] and [SYSTEM]\n"
      "sections:\n"
      "  ";
  text.append(settingsPath);
  text.append(
      "\n"
      "After each save, an oauth_pellix running on that file is sent SIGHUP and\n"
      "reads it again; with none running, the next start reads it.\n"
      "\n"
      "  --text     ask on the terminal instead of opening the window; the default\n"
      "             when neither DISPLAY nor WAYLAND_DISPLAY is set\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "In text mode an empty answer keeps the value the file holds. On a terminal\n"
      "each answer is checked when given and asked again if refused; secrets and\n"
      "the password are read without echo, the password twice. With standard\n"
      "input not a terminal, it reads KEY=VALUE lines (Consumer_key,\n"
      "Consumer_secret, Access_Token, Access_Token_Secret, Account, Password, PORT,\n"
      "API_URL, ROUTE, SIGNATURE_METHOD, CA_FILE, HTTP_PROXY, LISTEN; a key left\n"
      "out keeps its value), or one answer per line in the order of the questions,\n"
      "after which it lists what went where; the end of input keeps every\n"
      "remaining value. A new file listens on this computer only\n"
      "(LISTEN=127.0.0.1,::1); LISTEN= removes the key for the local network.\n"
      "Secrets are never taken as arguments.\n"
      "\n"
      "Exit status: 0 written (or the window closed), 1 a value or the write was\n"
      "refused (nothing written), 2 a bad option.\n");
  return text;
}

std::string VersionText() {
  return std::string("pellixsetting ") + PELLIX_VERSION + "\n";
}

}  // namespace pellix::setting
