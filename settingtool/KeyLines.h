#pragma once
// The text mode's answers, and what piped KEY=VALUE lines make of them.

#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "settingtool/ConnectionSettings.h"
#include "settingtool/SettingsWrite.h"

namespace pellix::setting {

// The values being gathered, over what the file held at the start.
struct TextAnswers {
  UserValues stored;  // the OAuth values the file holds
  UserValues values;
  bool digestStored = false;  // the file holds an ID_Pass
  Connection before;
  Connection after;
  bool portStored = false;
};

// Whether piped input is KEY=VALUE lines: one line naming a key makes it so.
bool NamedLines(const std::vector<std::string>& lines);

// Sets answers.values and answers.after from KEY=VALUE lines (the file's
// keys, Account and Password, in any letter case; blank and "#" lines
// skipped). An unknown key, a key given twice, an OAuth value the file could
// not hold, or an empty credential where no ID_Pass is stored is refused,
// naming the line or the field.
Status ReadNamedLines(const std::vector<std::string>& lines, TextAnswers& answers);

// Why an empty account and password cannot be written yet.
inline constexpr std::string_view kEmptyCredentialFix =
    "Account and Pass Word are both empty and the settings file holds no ID_Pass yet: "
    "give the account and password your client will send";

// A value for an OAuth field that the settings file could not hold is
// refused, naming the field.
Status OAuthValueCheck(const OAuthField& field, const std::string& value);

}  // namespace pellix::setting
