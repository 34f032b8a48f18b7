#pragma once
// The accounts of the settings file as pellixsetting lists and removes them:
// [USER], the default, and each further "[USER:<name>]". Whether an account
// is ready is told by which keys are set; no secret or digest is ever shown.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"

namespace pellix::setting {

struct AccountState {
  std::string name;     // empty for [USER]
  bool tokens = false;  // Access_Token and Access_Token_Secret both set
  bool idPass = false;  // ID_Pass set
};

// The section an account lives in: "USER" for the empty name, else "USER:<name>".
std::string AccountSection(std::string_view name);

// [USER] first, then each further account with a valid name, in the file's
// order, each once (section names match in any letter case, the first wins).
std::vector<AccountState> ReadAccountStates(const IniFile& settings);

// One line per account, e.g. "[USER:work]  tokens: yes  ID_Pass: no".
std::string AccountListText(const std::vector<AccountState>& accounts);

// pellixsetting --list: 0 listed, 1 the settings file cannot be read.
int RunList(const std::string& settingsPath, std::FILE* out, std::FILE* err);

// pellixsetting --remove NAME: 0 removed (and a running proxy told to read
// the file again), 1 the file is missing, the account unknown or [USER], or
// the write refused.
int RunRemove(const std::string& settingsPath, std::string_view name, std::FILE* out,
              std::FILE* err);

}  // namespace pellix::setting
