#pragma once
// What a person should hear about the settings file before the programs read
// it: that it is missing or unreadable, and the mistakes of a hand-edited
// file that the reader passes over without a word (a key in the wrong
// section, a key nobody reads, a key given twice). Reading is unaffected:
// these only name what the reader will do.

#include <span>
#include <string>
#include <vector>

#include "common/IniFile.h"

namespace pellix {

enum class SettingsFileState {
  Readable,
  Missing,        // the folder is there, the file is not
  FolderMissing,  // neither the file nor its folder
  Unreadable,     // there, but not a file that can be read
};

struct SettingsFileCheck {
  SettingsFileState state = SettingsFileState::Readable;
  // Empty when readable; otherwise one clause naming the path, e.g.
  // "/home/me/.config/oauth_pellix/mornel_pellix.ini does not exist".
  std::string text;
};

SettingsFileCheck CheckSettingsFile(const std::string& path);

// One line per mistake, in the file's order, each starting with its line
// number. Values of section USER are secrets and are never quoted.
std::vector<std::string> LintSettingsLines(std::span<const IniLine> lines);
// The same for the file; nothing when it cannot be read.
std::vector<std::string> LintSettings(const IniFile& settings);

}  // namespace pellix
