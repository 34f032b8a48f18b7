/*
 * Lists and removes the accounts of the settings file for pellixsetting. ReadAccountStates builds
 * one AccountState per section, [USER] first, from which keys are non-empty; AccountListText and
 * NamesOf turn that list into text. RunList and RunRemove first check the file can be read, then
 * read it; RunRemove deletes the matched section and reports what ApplySavedSettings returns.
 */
#include "settingtool/Accounts.h"

#include <algorithm>
#include <exception>

#include "common/AsciiText.h"
#include "common/PidFile.h"
#include "common/SettingsKeys.h"
#include "common/SettingsLint.h"

namespace pellix::setting {

namespace {

// Writes the bytes as given with no newline added, so each caller ends its own text with one.
void Print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// The section is computed before name is moved into the state. Tokens count only when both token
// keys are non-empty; one alone reads as no.
AccountState StateOf(const IniFile& settings, std::string name) {
  const std::string section = AccountSection(name);
  AccountState state;
  state.name = std::move(name);
  state.tokens = !settings.ReadString(section, "Access_Token", "").empty() &&
                 !settings.ReadString(section, "Access_Token_Secret", "").empty();
  state.idPass = !settings.ReadString(section, "ID_Pass", "").empty();
  return state;
}

// "[" + section + "]", appended: GCC 12 at -O2 misreads a chain of operator+
// that begins with a literal as an overflowing copy (-Wstringop-overflow, GCC
// bug 105329).
std::string Bracketed(std::string_view section) {
  std::string out;
  out.reserve(section.size() + 2);
  out += '[';
  out += section;
  out += ']';
  return out;
}

// Comma-separated bracketed sections, e.g. "[USER], [USER:work]"; [USER] is included because
// ReadAccountStates always puts it first.
std::string NamesOf(const std::vector<AccountState>& accounts) {
  std::string names;
  for (const AccountState& account : accounts) {
    if (!names.empty()) names += ", ";
    names += Bracketed(AccountSection(account.name));
  }
  return names;
}

// The settings file's state as a sentence's start, or empty when readable.
std::string UnreadableFile(const std::string& settingsPath) {
  const SettingsFileCheck check = CheckSettingsFile(settingsPath);
  if (check.state == SettingsFileState::Readable) return {};
  return check.text;
}

}  // namespace

std::string AccountSection(std::string_view name) {
  if (name.empty()) return std::string(kUserSection);
  return std::string(kAccountSectionPrefix) + std::string(name);
}

std::vector<AccountState> ReadAccountStates(const IniFile& settings) {
  std::vector<AccountState> accounts;
  // [USER] is added whether or not the section exists, so the list is never empty and element 0 is
  // always the default.
  accounts.push_back(StateOf(settings, ""));
  const std::optional<std::vector<IniLine>> lines = settings.ReadLines();
  // When the file's lines cannot be read, only [USER] is reported.
  if (!lines) return accounts;
  for (const AccountSectionName& account : AccountSections(*lines)) {
    accounts.push_back(StateOf(settings, std::string(account.name)));
  }
  return accounts;
}

std::string AccountListText(const std::vector<AccountState>& accounts) {
  std::size_t width = 0;
  for (const AccountState& account : accounts) {
    // The +2 counts the brackets: [USER] and [USER:work] give width 11, so [USER] is padded with
    // five spaces and the columns line up.
    width = std::max(width, AccountSection(account.name).size() + 2);
  }
  std::string text;
  for (const AccountState& account : accounts) {
    std::string section = Bracketed(AccountSection(account.name));
    section.resize(width, ' ');
    // "no " carries a space to match "yes", keeping the ID_Pass column aligned.
    text += section + "  tokens: " + (account.tokens ? "yes" : "no ") +
            "  ID_Pass: " + (account.idPass ? "yes" : "no") + "\n";
  }
  return text;
}

int RunList(const std::string& settingsPath, std::FILE* out, std::FILE* err) {
  if (const std::string problem = UnreadableFile(settingsPath); !problem.empty()) {
    Print(err, "pellixsetting: " + problem +
                   "; run pellixsetting (or pellixsetting --text) to write it.\n");
    return 1;
  }
  Print(out, AccountListText(ReadAccountStates(IniFile(settingsPath))));
  return 0;
}

int RunRemove(const std::string& settingsPath, std::string_view name, std::FILE* out,
              std::FILE* err) {
  if (const std::string problem = UnreadableFile(settingsPath); !problem.empty()) {
    Print(err, "pellixsetting: " + problem + "; nothing to remove.\n");
    return 1;
  }
  IniFile settings(settingsPath);
  const std::vector<AccountState> accounts = ReadAccountStates(settings);
  // Starting after element 0 means [USER] is never matched; element 0 always exists, so begin() +
  // 1 is in range.
  const auto found = std::find_if(accounts.begin() + 1, accounts.end(), [&](const auto& account) {
    return EqualsIgnoringAsciiCase(account.name, name);
  });
  if (found == accounts.end()) {
    // Both "[USER]" and "USER" in any letter case are taken as the default, to explain why it
    // stays rather than report an unknown account.
    if (name == "[USER]" || EqualsIgnoringAsciiCase(name, kUserSection)) {
      Print(err,
            "pellixsetting: [USER] is the default account and cannot be removed; "
            "pellixsetting --text edits it. Nothing was written.\n");
    } else {
      std::string words = "pellixsetting: no account ";
      words += name;
      words += " in " + settingsPath + "; the accounts are " + NamesOf(accounts) +
               ". Nothing was written.\n";
      Print(err, words);
    }
    return 1;
  }
  // The section is built from the name as the file spells it, so a name typed in other letter case
  // still deletes the right section.
  const std::string section = AccountSection(found->name);
  try {
    settings.DeleteSection(section);
  } catch (const std::exception& error) {
    Print(err, std::string("pellixsetting: ") + error.what() + ".\n");
    return 1;
  }
  Print(out, "Removed [" + section + "]. " + ApplySavedSettings(settingsPath) + "\n");
  return 0;
}

}  // namespace pellix::setting
