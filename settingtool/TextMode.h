#pragma once
// pellixsetting on a terminal, or fed by a script: the window's questions in
// the window's order and under its labels, written with the window's rules.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "settingtool/KeyLines.h"

namespace pellix::setting {

// Asks on in and writes answers, the token and refusals to out and err.
// Prompts go to out only when in is a terminal; there the secrets and the
// password are read without echo. Otherwise in gives one answer per line,
// and its end answers every remaining question with its default. Returns the
// exit code: 0 written, 1 refused. account: empty edits [USER], else
// [USER:<account>].
int RunTextMode(const std::string& settingsPath, std::FILE* in, std::FILE* out, std::FILE* err,
                std::string_view account = {});

}  // namespace pellix::setting
