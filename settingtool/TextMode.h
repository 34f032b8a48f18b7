#pragma once
// pellixsetting on a terminal, or fed by a script: the window's questions in
// the window's order and under its labels, written with the window's rules.

#include <cstdio>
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

// Asks on in and writes answers, the token and refusals to out and err.
// Prompts go to out only when in is a terminal; there the secrets and the
// password are read without echo. Otherwise in gives one answer per line,
// and its end answers every remaining question with its default. Returns the
// exit code: 0 written, 1 refused. account: empty edits [USER], else
// [USER:<account>].
int RunTextMode(const std::string& settingsPath, std::FILE* in, std::FILE* out, std::FILE* err,
                std::string_view account = {});

}  // namespace pellix::setting
