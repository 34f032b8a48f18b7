#include "settingtool/KeyLines.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/AsciiText.h"
#include "common/IniFile.h"
#include "common/ListenAddresses.h"
#include "common/SettingsKeys.h"
#include "settingtool/Accounts.h"

namespace pellix::setting {

Status OAuthValueCheck(const OAuthField& field, const std::string& value) {
  if (const Status valid = IniFile::CheckValue(value); !valid) {
    return Error{FieldName(field.label) + " " + valid.error()};
  }
  return {};
}

namespace {

constexpr std::string_view kAccountKey = "Account";
constexpr std::string_view kPasswordKey = "Password";

// The names a KEY=VALUE line may start with: the file's keys the tool
// writes, and the two halves of the credential.
std::vector<std::string_view> InputKeys() {
  std::vector<std::string_view> keys;
  for (const OAuthField& field : kOAuthFields) keys.push_back(field.key);
  keys.insert(keys.end(), {kAccountKey, kPasswordKey, kPortKey, kApiUrlKey, kRouteKey,
                           kSignatureMethodKey, kCaFileKey, kHttpProxyKey, kListenKey});
  return keys;
}

// The key a line names, in the list's spelling; nullopt when it names none.
std::optional<std::string_view> KeyOf(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = TrimAsciiWhitespace(line.substr(0, equals));
  for (std::string_view key : InputKeys()) {
    if (EqualsIgnoringAsciiCase(name, key)) return key;
  }
  return std::nullopt;
}

// A KEY=VALUE line for each value to set; blank lines and lines starting
// with "#" are skipped. A key left out keeps what the file holds.
Status ReadKeyLines(const std::vector<std::string>& lines, TextAnswers& answers) {
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string_view trimmed = TrimAsciiWhitespace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const std::string where = "line " + std::to_string(i + 1);
    const std::optional<std::string_view> key = KeyOf(line);
    if (!key) {
      std::string known;
      for (std::string_view name : InputKeys())
        known += (known.empty() ? "" : ", ") + std::string(name);
      // A line of the other form may be a secret: only what looks like a
      // key's name is shown.
      const std::string_view name = trimmed.substr(0, trimmed.find('='));
      const bool nameLike = trimmed.find('=') != std::string_view::npos && !name.empty() &&
                            name.size() <= 24 && std::all_of(name.begin(), name.end(), [](char c) {
                              return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                            });
      return Error{where + (nameLike ? " \"" + std::string(name) + "\"" : std::string()) +
                   ": not a KEY=VALUE line of the settings' keys (" + known + ")"};
    }
    for (std::string_view done : seen) {
      if (done == *key) return Error{where + ": " + std::string(*key) + " is given twice"};
    }
    seen.push_back(*key);
    std::string value = line.substr(line.find('=') + 1);
    bool found = false;
    for (const OAuthField& field : kOAuthFields) {
      if (field.key != *key) continue;
      if (const Status valid = OAuthValueCheck(field, value); !valid) return valid;
      answers.values.*field.value = std::move(value);
      found = true;
    }
    if (found) continue;
    Connection& after = answers.after;
    if (*key == kAccountKey) {
      answers.values.account = std::move(value);
    } else if (*key == kPasswordKey) {
      answers.values.password = std::move(value);
    } else if (*key == kPortKey) {
      after.port = value.empty() ? std::string("80") : std::move(value);
    } else if (*key == kCaFileKey) {
      after.caFile = std::move(value);
    } else if (*key == kHttpProxyKey) {
      after.httpProxy = std::move(value);
    } else if (*key == kListenKey) {
      // Empty: the key goes, every address. Otherwise the addresses, checked
      // with the rest before anything is written.
      const std::string_view addresses = TrimAsciiWhitespace(value);
      after.listen = addresses.empty()             ? ListenChoice::LocalNetwork
                     : IsLoopbackListen(addresses) ? ListenChoice::ThisComputer
                                                   : ListenChoice::AsFile;
      after.listenValue = std::string(addresses);
    } else {
      // API_URL, ROUTE and SIGNATURE_METHOD are the API "Other" stands for.
      if (after.api != ApiChoice::Other) {
        after = WithPresetFields(after);
        after.api = ApiChoice::Other;
      }
      if (*key == kApiUrlKey) {
        after.apiUrl = std::move(value);
      } else if (*key == kRouteKey) {
        after.route = value.empty() ? std::string(kDefaultRoute) : std::move(value);
      } else {
        after.signatureMethod =
            value.empty() ? std::string(kSignatureMethodNames[0]) : std::move(value);
      }
    }
  }
  if (!answers.digestStored && answers.values.account.empty() && answers.values.password.empty()) {
    return Error{std::string(kEmptyCredentialFix) + " (Account=… and Password=… lines)"};
  }
  return {};
}

}  // namespace

bool NamedLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (KeyOf(line)) return true;
  }
  return false;
}

Status ReadNamedLines(const std::vector<std::string>& lines, TextAnswers& answers) {
  return ReadKeyLines(lines, answers);
}

}  // namespace pellix::setting
