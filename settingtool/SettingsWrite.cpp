#include "settingtool/SettingsWrite.h"

#include "common/AsciiText.h"
#include "common/Base64.h"
#include "common/IniFile.h"
#include "common/Md5.h"
#include "settingtool/Accounts.h"

namespace pellix::setting {

namespace {

constexpr std::string_view kSystemSection = "SYSTEM";

}  // namespace

std::string FieldName(std::string_view label) {
  std::string_view name = TrimAsciiWhitespace(label);
  if (name.ends_with(':')) name.remove_suffix(1);
  return std::string(TrimAsciiWhitespace(name));
}

std::string Written::TokenText() const {
  if (!credentialKept) return token;
  return std::string(digestStored ? kCredentialKept : kNoCredential);
}

Result<Written> WriteSettings(const std::string& path, const UserValues& values,
                              const Connection& before, const Connection& after,
                              std::string_view account) {
  for (const OAuthField& field : kOAuthFields) {
    if (const Status valid = IniFile::CheckValue(values.*field.value); !valid) {
      return Error{FieldName(field.label) + " " + valid.error()};
    }
  }
  const Result<std::vector<SystemChange>> changes = ConnectionChanges(before, after);
  if (!changes) return Error{changes.error()};
  const std::vector<SystemChange>& system = *changes;
  for (const SystemChange& change : system) {
    if (!change.value) continue;
    if (const Status valid = IniFile::CheckValue(*change.value); !valid) {
      return Error{std::string(change.key) + " " + valid.error()};
    }
  }

  Written written;
  written.credentialKept = values.account.empty() && values.password.empty();
  // The Basic credential (RFC 7617): account ":" password, as typed, encoded
  // whole however long: the proxy compares the digest of the client's full
  // token, so a cut text would never match.
  if (!written.credentialKept) written.token = Base64Text(values.account + ":" + values.password);

  // The first write creates the folder where the platform has one of its own.
  IniFile settings(path);
  const std::string userSection = AccountSection(account);
  written.digestStored = !settings.ReadString(userSection, "ID_Pass", "").empty();
  for (const OAuthField& field : kOAuthFields) {
    const std::string& value = values.*field.value;
    // A named account without consumer keys of its own uses [USER]'s: no
    // empty key is written for them.
    const bool consumer = field.key == "Consumer_key" || field.key == "Consumer_secret";
    if (!account.empty() && consumer && value.empty()) {
      settings.DeleteKey(userSection, field.key);
    } else {
      settings.WriteString(userSection, field.key, value);
    }
  }
  // Only the digest is stored; the proxy compares it with the client's token.
  if (!written.credentialKept) {
    settings.WriteString(userSection, "ID_Pass", Md5Hex(written.token.c_str()));
  }
  for (const SystemChange& change : system) {
    if (change.value) {
      settings.WriteString(kSystemSection, change.key, *change.value);
    } else {
      settings.DeleteKey(kSystemSection, change.key);
    }
  }
  written.system = system;
  return written;
}

}  // namespace pellix::setting
