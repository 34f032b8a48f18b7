#pragma once
// What a person should hear about the settings file before the programs read
// it: that it is missing or unreadable, and the mistakes of a hand-edited
// file that the reader passes over without a word (a key in the wrong
// section, a key nobody reads, a key given twice). Reading is unaffected:
// these only name what the reader will do.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/Result.h"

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

// Reads a whole file: ReadRegularFile, or a stand-in that tests give.
using FileReader = std::function<Result<std::string>(const std::string& path)>;

// The settings file read once: its state as CheckSettingsFile names it and,
// when readable, a snapshot of its bytes that every later read of the
// settings takes (IniFile::Snapshot). The file is opened once; a file that
// could not be opened is told apart as missing or unreadable by its status
// alone, so a file replaced meanwhile can never mix two versions.
struct SettingsFileRead {
  SettingsFileCheck check;
  std::optional<IniFile> file;  // set when check.state is Readable
};
SettingsFileRead ReadSettingsFile(const std::string& path, const FileReader& read);

// One line per mistake, in the file's order, each starting with its line
// number. Values of section USER are secrets and are never quoted.
std::vector<std::string> LintSettingsLines(std::span<const IniLine> lines);
// The same for the file; nothing when it cannot be read.
std::vector<std::string> LintSettings(const IniFile& settings);

}  // namespace pellix
