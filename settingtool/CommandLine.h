#pragma once
// pellixsetting's command line, read before any window system is touched, so
// that --help and --version work without a display.

#include <string>
#include <string_view>

namespace pellix::setting {

enum class Mode { Window, Text, List, Remove, Help, Version, BadOption };

struct CommandLine {
  Mode mode = Mode::Window;
  std::string badOption;  // the first option not understood, for BadOption
  // What was wrong with it, when more than being unknown (a missing or bad
  // account name, options that do not go together).
  std::string problem;
  // --account NAME for Window and Text, --remove NAME for Remove; empty
  // means [USER]. For Remove it may also be "[USER]", refused when run.
  std::string account;
};

// The options alone; no secret is ever taken from here.
CommandLine ParseCommandLine(int argc, const char* const argv[]);

// Whether a window can open: a display is named, or Qt is told which platform
// to use. Reads DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM.
bool WindowPossible();

// The usage text; settingsPath is shown as where the file goes.
std::string UsageText(std::string_view settingsPath);
std::string VersionText();

}  // namespace pellix::setting
