/*
 * Turns pellixsetting's arguments into a CommandLine and builds the help and version texts.
 * ParseCommandLine makes two passes: the first looks only for --help, -h and --version, the second
 * reads the other options and then refuses combinations that do not go together. WindowPossible
 * looks at the environment to decide whether a window can be opened.
 */
#include "settingtool/CommandLine.h"

#include <cstdlib>

#include "common/SettingsKeys.h"

namespace pellix::setting {

namespace {

// A variable set to the empty string counts as not set.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  // This pass runs before any option is checked, so "--bogus --help" still gives Help rather than
  // an error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // --help and --version win over anything else on the line, as GNU tools do.
    if (argument == "--help" || argument == "-h") return {Mode::Help, {}, {}, {}};
    if (argument == "--version") return {Mode::Version, {}, {}, {}};
  }
  // Each refusal returns at once with mode BadOption, the offending option and, when more than
  // being unknown, the problem; an empty problem means the option itself was not understood.
  const auto bad = [](std::string_view option, std::string problem) {
    return CommandLine{Mode::BadOption, std::string(option), std::move(problem), {}};
  };
  bool text = false;
  bool list = false;
  bool remove = false;
  bool account = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--text") {
      text = true;
    } else if (argument == "--list") {
      list = true;
    } else if (argument == "--account" || argument == "--remove") {
      if (i + 1 >= argc) return bad(argument, std::string(argument) + " needs an account name");
      // The name is consumed as the next argument, so it is never read as an option itself;
      // --account or --remove as the last argument is refused above.
      const std::string_view name = argv[++i];
      // [USER] has no name; --remove takes it only to say why it stays.
      const bool userSection = argument == "--remove" && name == "[USER]";
      if (!userSection && !IsAccountName(name)) {
        return bad(argument, std::string(argument) + " " + std::string(name) +
                                 ": an account name is 1 to 32 of A-Z a-z 0-9 . _ -");
      }
      // Checked after the name, so "--account a --remove b" or two --account options report the
      // second as given twice.
      if (account || remove) return bad(argument, std::string(argument) + " is given twice");
      (argument == "--remove" ? remove : account) = true;
      line.account = std::string(name);
    } else {
      return bad(argument, {});
    }
  }
  // With these exclusions, at most one of the mode assignments below takes effect: "--text
  // --account work" gives Text with account "work", while --account alone leaves Window.
  if (list && (text || account || remove)) {
    return bad("--list", "--list goes with no other option");
  }
  if (remove && text) return bad("--remove", "--remove goes with no other option");
  if (list) line.mode = Mode::List;
  if (remove) line.mode = Mode::Remove;
  if (text) line.mode = Mode::Text;
  return line;
}

// Any one of the three set to a non-empty value is enough; no display is actually opened here.
bool WindowPossible() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

std::string UsageText(std::string_view settingsPath) {
  std::string text =
      "Usage: pellixsetting [--text] [--account NAME]\n"
      "       pellixsetting --list\n"
      "       pellixsetting --remove NAME\n"
      "Writes the settings file that oauth_pellix reads, its [USER] and [SYSTEM]\n"
      "sections:\n"
      "  ";
  // The path goes on its own indented line after "sections:".
  text.append(settingsPath);
  text.append(
      "\n"
      "After each save, an oauth_pellix running on that file is sent SIGHUP and\n"
      "reads it again; with none running, the next start reads it.\n"
      "\n"
      "  --text     ask on the terminal instead of opening the window; the default\n"
      "             when neither DISPLAY nor WAYLAND_DISPLAY is set\n"
      "  --account NAME\n"
      "             edit the account [USER:NAME] instead of [USER] (made when\n"
      "             new): its tokens, account and password; consumer fields left\n"
      "             empty use [USER]'s. The connection settings are the one [SYSTEM]\n"
      "  --list     print the accounts, one a line, with whether each has its\n"
      "             access tokens and an ID_Pass; no secret is printed\n"
      "  --remove NAME\n"
      "             remove the account [USER:NAME]; [USER] cannot be removed\n"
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
      "refused (nothing written), or an unknown account, 2 a bad option or account\n"
      "name.\n");
  return text;
}

std::string VersionText() {
  return std::string("pellixsetting ") + PELLIX_VERSION + "\n";
}

}  // namespace pellix::setting
