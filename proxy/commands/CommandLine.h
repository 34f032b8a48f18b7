#pragma once
// The proxy's command line, read before anything else starts: no window
// system, no settings, no socket is touched to answer --help or --version,
// and a mistyped option is refused before the proxy could listen with it.

#include <span>
#include <string>
#include <string_view>

namespace pellix::proxy {

struct CommandLine {
  enum class Mode {
    Run,        // no arguments: the proxy itself
    Help,       // --help: the usage on stdout
    Version,    // --version: the version on stdout
    Authorize,  // --authorize: an access token by PIN, into the settings
    Check,      // --check: ask the API whose keys the settings hold
    BadOption,  // anything else: the usage on stderr, exit 2
  };
  Mode mode = Mode::Run;
  std::string badArgument;  // the first argument not understood
  // --account NAME, with --authorize or --check: the account of section
  // "[USER:NAME]" instead of section USER (or, for --check, every account).
  std::string account;
};

// The arguments after the program's name. The first one decides, and every
// one must be understood: "--help --frobnicate" is refused. --account takes
// the next argument, a name of 1 to 32 of A-Z a-z 0-9 . _ -, and goes only
// with --authorize or --check, once.
CommandLine ParseCommandLine(std::span<const char* const> arguments);

// What --help prints; settingsPath is where the settings are looked for.
std::string UsageText(std::string_view settingsPath);
// What --version prints: "oauth_pellix <version>".
std::string VersionText();

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadOption = 2;

}  // namespace pellix::proxy
