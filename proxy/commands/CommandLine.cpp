/*
 * Turns the program's arguments into a CommandLine (a mode and an optional account name) and
 * supplies the usage and version texts. ParseCommandLine reads the arguments once, left to right.
 * "--account" takes the next argument as its value, and every other argument must exactly match
 * one of the known options. The mode changes only while it is still Run, so the first known option
 * decides it. A bad argument returns BadOption at once, carrying the offending text.
 */
#include "proxy/commands/CommandLine.h"

#include <utility>

#include "common/SettingsKeys.h"

namespace pellix::proxy {

namespace {

// Pairs an option's exact spelling with the mode it selects; matching is whole-string equality, so
// abbreviations or "--help=x" are refused.
struct Option {
  std::string_view name;
  CommandLine::Mode mode;
};

constexpr Option kOptions[] = {
    {"--help", CommandLine::Mode::Help},
    {"--version", CommandLine::Mode::Version},
    {"--authorize", CommandLine::Mode::Authorize},
    {"--check", CommandLine::Mode::Check},
};

}  // namespace

CommandLine ParseCommandLine(std::span<const char* const> arguments) {
  CommandLine parsed;
  bool accountGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const char* argument = arguments[i];
    // A null entry reads as the empty string, which matches no option and so gives BadOption with
    // empty text.
    const std::string_view text = argument != nullptr ? argument : "";
    if (text == "--account") {
      // A second --account, or one with no argument after it, is refused naming "--account"
      // itself.
      if (accountGiven || i + 1 == arguments.size()) {
        return {CommandLine::Mode::BadOption, std::string(text), {}};
      }
      const std::string_view name = arguments[++i] != nullptr ? arguments[i] : "";
      // A rejected name is what BadOption carries, not the option.
      if (!IsAccountName(name)) return {CommandLine::Mode::BadOption, std::string(name), {}};
      parsed.account = std::string(name);
      accountGiven = true;
      continue;
    }
    const Option* known = nullptr;
    for (const Option& option : kOptions) {
      if (text == option.name) known = &option;
    }
    if (known == nullptr) return {CommandLine::Mode::BadOption, std::string(text), {}};
    // Later options are still checked for validity but leave the mode alone: "--check --help"
    // gives Check.
    if (parsed.mode == CommandLine::Mode::Run) parsed.mode = known->mode;
  }
  // Checked after the loop because --account may come before or after the option it goes with.
  if (accountGiven && parsed.mode != CommandLine::Mode::Authorize &&
      parsed.mode != CommandLine::Mode::Check) {
    return {CommandLine::Mode::BadOption, "--account", {}};
  }
  return parsed;
}

std::string UsageText(std::string_view settingsPath) {
  std::string text =
      "Usage: oauth_pellix [--authorize | --check | --help | --version]\n"
      "\n"
      "Listens for status updates that a client posts with HTTP Basic\n"
      "authentication, checks the credential, signs the request with OAuth 1.0\n"
      "and forwards it to the API, passing the reply back.\n"
      "\n"
      "  --authorize  get an access token for any account by PIN (RFC 5849\n"
      "               section 2) and write it to the settings\n"
      "  --check      ask the API whose keys the settings hold, and say so,\n"
      "               for every account of the settings, one line each\n"
      "  --account NAME  with --authorize or --check: the account of section\n"
      "               [USER:NAME] alone (see \"Several accounts\" in the README)\n"
      "  --help       print this text and exit\n"
      "  --version    print the version and exit\n"
      "\n"
      "Settings: ";
  text.append(settingsPath);
  text.append(
      "\n"
      "  written by pellixsetting, both section [USER] and the port, API and\n"
      "  route of section [SYSTEM] (other keys: see man oauth_pellix).\n"
      "Without a display (no DISPLAY or WAYLAND_DISPLAY, no QT_QPA_PLATFORM) it\n"
      "runs without a window, on Qt's offscreen platform.\n"
      "SIGTERM or SIGINT stops it cleanly; SIGHUP reads the settings again, and\n"
      "pellixsetting sends it after each save.\n"
      "--authorize and --check need no display, never listen, and exit when done.\n"
      "Exit status: 0 after a clean stop or a closed window, or when a command\n"
      "succeeds; 1 when it cannot start or a command fails; 2 on a bad option.\n");
  return text;
}

std::string VersionText() {
  return std::string("oauth_pellix ") + PELLIX_VERSION + "\n";
}

}  // namespace pellix::proxy
