/*
 * Reads the settings file, telling a missing file, a missing folder and an unreadable file apart,
 * and turns its parsed lines into findings for a person. LintSettingsLines walks the lines once.
 * Each section header decides which key list (USER's, SYSTEM's, or USER's again for an account)
 * the following keys are checked against, or that they are skipped. Each accepted key is recorded
 * with every line it stands on. After the walk, repeated keys and accounts without an ID_Pass are
 * added. All findings are then stably sorted by line number.
 */
#include "common/SettingsLint.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/AsciiText.h"
#include "common/RegularFile.h"
#include "common/SettingsKeys.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// The file is not there: whether its folder is.
SettingsFileCheck MissingFile(const std::string& path) {
  // A bare file name has an empty parent and is treated as having its folder.
  const fs::path folder = fs::path(path).parent_path();
  std::error_code folderError;
  // When existence cannot be checked, the folder is not called missing and the result is plain
  // Missing.
  if (!folder.empty() && !fs::exists(folder, folderError) && !folderError) {
    return {SettingsFileState::FolderMissing,
            path + " does not exist, nor does its folder " + folder.string()};
  }
  return {SettingsFileState::Missing, path + " does not exist"};
}

}  // namespace

SettingsFileRead ReadSettingsFile(const std::string& path, const FileReader& read) {
  Result<std::string> content = read(path);
  // The reader is passed in, so the check uses the same open as the reader's caller.
  if (content) return {{}, IniFile::Snapshot(path, std::move(content.value()))};
  std::error_code ec;
  // Only a path reported as not found counts as missing. Any other failed read is Unreadable with
  // the reader's reason, for example "it is not a file" for a FIFO.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return {MissingFile(path), {}};
  return {{SettingsFileState::Unreadable, path + " cannot be read (" + content.error() + ")"},
          std::nullopt};
}

SettingsFileCheck CheckSettingsFile(const std::string& path) {
  // Opened as the reader opens it: without waiting on a FIFO swapped in.
  return ReadSettingsFile(path, &ReadRegularFile).check;
}

namespace {

// None holds before any header. After a Repeated or Unknown header the keys are skipped silently,
// since the header's finding covers them.
enum class Section { None, User, System, Account, Repeated, Unknown };

// A section's name and the keys it accepts; account sections use kUser.
struct Known {
  std::string_view section;
  std::span<const std::string_view> keys;
};

constexpr Known kUser{kUserSection, kUserKeys};
constexpr Known kSystem{kSystemSection, kSystemKeys};

// Keys match in any ASCII case, as the reader matches them.
bool Holds(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view known : keys) {
    if (EqualsIgnoringAsciiCase(known, key)) return true;
  }
  return false;
}

// "[SYSTEM]"
std::string Bracketed(std::string_view section) {
  return "[" + std::string(section) + "]";
}

std::string LinePrefix(std::size_t number) {
  return "line " + std::to_string(number) + ": ";
}

std::string KeyList(std::span<const std::string_view> keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += keys[i];
  }
  return text;
}

// "2 and 7", "2, 5 and 7"
std::string Numbers(const std::vector<std::size_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // For {2, 5, 7}: i=1 adds ", " and i=2, the last, adds " and ".
    if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
}

// The section a key of that name belongs to, or nullptr.
const Known* OwnerOf(std::string_view key) {
  if (Holds(kUser.keys, key)) return &kUser;
  if (Holds(kSystem.keys, key)) return &kSystem;
  return nullptr;
}

// name and value are from the key's first line; lines lists every line it stands on, in order.
struct KeySeen {
  std::string name;
  std::string value;
  std::vector<std::size_t> lines;
};

struct AccountSeen {
  std::string section;  // as first written
  std::size_t line = 0;
  std::vector<KeySeen> keys;
};

// The lines about one read section's keys given more than once.
void LintRepeats(const Known& section, std::string_view name, const std::vector<KeySeen>& seen,
                 std::vector<std::pair<std::size_t, std::string>>& found) {
  for (const KeySeen& key : seen) {
    if (key.lines.size() < 2) continue;
    std::string line = "lines " + Numbers(key.lines) + ": " + key.name + " is given " +
                       (key.lines.size() == 2 ? std::string("twice")
                                              : std::to_string(key.lines.size()) + " times") +
                       " under " + Bracketed(name) + "; the first is used";
    // SYSTEM's values are no secrets, and seeing the one in force helps.
    if (&section == &kSystem) line += ", " + key.name + "=" + key.value;
    line += " (line " + std::to_string(key.lines.front()) + ")";
    found.emplace_back(key.lines[1], std::move(line));
  }
}

}  // namespace

std::vector<std::string> LintSettingsLines(std::span<const IniLine> lines) {
  // Each finding keeps the line it is sorted by: a repeated key is reported
  // where it is first repeated.
  std::vector<std::pair<std::size_t, std::string>> found;
  // current is the key list of the section being read. currentKeys points at userKeys or
  // systemKeys, and is null in an account, whose keys go to accounts.back().keys.
  const Known* current = nullptr;
  Section state = Section::None;
  std::optional<std::size_t> firstUser;
  std::optional<std::size_t> firstSystem;
  std::vector<KeySeen> userKeys;
  std::vector<KeySeen> systemKeys;
  std::vector<AccountSeen> accounts;
  std::string currentName;  // the section the keys stand in, as first written
  std::vector<KeySeen>* currentKeys = nullptr;

  for (const IniLine& line : lines) {
    const std::string at = LinePrefix(line.number);
    switch (line.kind) {
      case IniLine::Kind::Other:
        // Its text may be a mistyped secret: only its place is named.
        found.emplace_back(line.number, at + "neither a [section], a key=value line nor a ; "
                                             "comment; it is ignored");
        break;
      case IniLine::Kind::Section: {
        // Cleared at every header, so a rejected header leaves no section in force.
        current = nullptr;
        currentKeys = nullptr;
        // "[user:]" has an empty account part and is reported as a bad name. "[USER]" is shorter
        // than the prefix, so it falls through to the checks below.
        if (const std::optional<std::string_view> account = AccountPart(line.name)) {
          if (!IsAccountName(*account)) {
            state = Section::Unknown;
            found.emplace_back(line.number, at + "section " + Bracketed(line.name) +
                                                " is not read; an account's name is 1 to " +
                                                std::to_string(kMaxAccountNameLength) +
                                                " of A-Z a-z 0-9 . _ -");
            break;
          }
          // Whole section names match in any case, so [USER:a] after [user:A] is a repeat, as
          // AccountSections treats it.
          auto same = std::find_if(accounts.begin(), accounts.end(), [&line](const auto& seen) {
            return EqualsIgnoringAsciiCase(seen.section, line.name);
          });
          if (same != accounts.end()) {
            state = Section::Repeated;
            found.emplace_back(line.number, at + "section " + Bracketed(same->section) +
                                                " is given again and its keys are ignored; only "
                                                "the first " +
                                                Bracketed(same->section) + ", on line " +
                                                std::to_string(same->line) + ", is read");
            break;
          }
          // The line is kept for later findings about this account.
          accounts.push_back({line.name, line.number, {}});
          state = Section::Account;
          current = &kUser;
          currentName = line.name;
          break;
        }
        std::optional<std::size_t>* first = nullptr;
        const Known* known = nullptr;
        if (EqualsIgnoringAsciiCase(line.name, kUserSection)) {
          first = &firstUser;
          known = &kUser;
        } else if (EqualsIgnoringAsciiCase(line.name, kSystemSection)) {
          first = &firstSystem;
          known = &kSystem;
        }
        if (known == nullptr) {
          state = Section::Unknown;
          found.emplace_back(line.number, at + "section " + Bracketed(line.name) +
                                              " is not read; the sections are [USER] and "
                                              "[SYSTEM]");
        } else if (*first) {
          // Only the first section of a name is searched.
          state = Section::Repeated;
          found.emplace_back(
              line.number, at + "section " + Bracketed(known->section) +
                               " is given again and its keys are ignored; only the first " +
                               Bracketed(known->section) + ", on line " + std::to_string(**first) +
                               ", is read");
        } else {
          // The line is remembered so a later header of this name can point back to it.
          state = known == &kUser ? Section::User : Section::System;
          *first = line.number;
          current = known;
          currentName = known->section;
          currentKeys = known == &kUser ? &userKeys : &systemKeys;
        }
        break;
      }
      case IniLine::Kind::Key: {
        // current is null here only before the first header, since every header that clears it
        // without accepting a section sets Repeated or Unknown.
        if (state == Section::Repeated || state == Section::Unknown) break;
        const Known* owner = OwnerOf(line.name);
        if (current == nullptr) {
          std::string text = at + line.name + " stands before any section and is ignored";
          if (owner != nullptr) text += "; it belongs under " + Bracketed(owner->section);
          found.emplace_back(line.number, std::move(text));
          break;
        }
        if (owner == nullptr) {
          found.emplace_back(line.number, at + "unknown key " + line.name + " under " +
                                              Bracketed(currentName) + " is ignored; the keys of " +
                                              Bracketed(currentName) + " are " +
                                              KeyList(current->keys));
          break;
        }
        // PORT under [USER] or [USER:x] belongs under [SYSTEM].
        if (owner != current) {
          found.emplace_back(line.number, at + line.name + " belongs under " +
                                              Bracketed(owner->section) + ", not " +
                                              Bracketed(currentName) + "; it is ignored there");
          break;
        }
        if (line.cut) {
          // The reader keeps the start, and a secret cut short fails every
          // signature without a word.
          found.emplace_back(line.number, at + "the value of " + line.name + " is longer than " +
                                              std::to_string(IniFile::kMaxValueLength) +
                                              " bytes; only its first " +
                                              std::to_string(IniFile::kMaxValueLength) +
                                              " are read");
        }
        // A null currentKeys means an account section, and accounts.back() is that account: a
        // repeated or unknown header sets a state that stops keys before this point.
        std::vector<KeySeen>& seen = currentKeys ? *currentKeys : accounts.back().keys;
        auto same = std::find_if(seen.begin(), seen.end(), [&line](const KeySeen& key) {
          return EqualsIgnoringAsciiCase(key.name, line.name);
        });
        if (same == seen.end()) {
          // The first value is kept; repeats add only their line, matching "the first is used".
          seen.push_back({line.name, line.value, {line.number}});
          // The port is read as a whole integer or not at all; the one in
          // force is the first.
          if (current == &kSystem && EqualsIgnoringAsciiCase(line.name, kPortKey) &&
              !line.value.empty() && !IniFile::IntegerValue(line.value)) {
            found.emplace_back(line.number, at + std::string(kPortKey) + " \"" + line.value +
                                                "\" is not a number; port " +
                                                std::to_string(kDefaultPort) + " is used");
          }
        } else {
          same->lines.push_back(line.number);
        }
        break;
      }
    }
  }
  LintRepeats(kUser, kUser.section, userKeys, found);
  LintRepeats(kSystem, kSystem.section, systemKeys, found);
  for (const AccountSeen& account : accounts) {
    LintRepeats(kUser, account.section, account.keys, found);
    // Without a password of its own the account could never be chosen.
    const bool hasIdPass =
        std::any_of(account.keys.begin(), account.keys.end(), [](const KeySeen& key) {
          // Only the first ID_Pass's value counts. An empty first one gives this finding even if a
          // repeat has a value.
          return EqualsIgnoringAsciiCase(key.name, "ID_Pass") && !key.value.empty();
        });
    if (!hasIdPass) {
      found.emplace_back(account.line, LinePrefix(account.line) + "account " +
                                           Bracketed(account.section) +
                                           " has no ID_Pass, so no credential chooses it");
    }
  }

  // A stable sort keeps findings on the same line in the order found, such as a cut value before
  // its PORT finding.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  texts.reserve(found.size());
  for (auto& [number, text] : found) texts.push_back(std::move(text));
  return texts;
}

std::vector<std::string> LintSettings(const IniFile& settings) {
  const std::optional<std::vector<IniLine>> lines = settings.ReadLines();
  // No lines means no findings.
  if (!lines) return {};
  return LintSettingsLines(*lines);
}

}  // namespace pellix
