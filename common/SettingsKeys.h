#pragma once
// The sections and keys of the settings file, each named once for both
// programs and for the check that names mistakes in a hand-edited file.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/AsciiText.h"
#include "common/IniFile.h"

namespace pellix {

inline constexpr std::string_view kUserSection = "USER";
inline constexpr std::string_view kSystemSection = "SYSTEM";

// Section USER: what the settings window writes.
inline constexpr std::array<std::string_view, 5> kUserKeys = {
    "Consumer_key", "Consumer_secret", "Access_Token", "Access_Token_Secret", "ID_Pass"};

// Each further account is a section "[USER:<name>]" holding the keys of
// section USER; Consumer_key and Consumer_secret default to USER's.
inline constexpr std::string_view kAccountSectionPrefix = "USER:";
inline constexpr std::size_t kMaxAccountNameLength = 32;

// An account's name: 1 to 32 of A-Z a-z 0-9 . _ -, so it reads back the same
// in a section name and on a command line.
constexpr bool IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAccountNameLength) return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The account a section's name gives, as written after "USER:", when it has
// that prefix (any case, as section names are matched); whether it is a valid
// name is IsAccountName's to say.
constexpr std::optional<std::string_view> AccountPart(std::string_view section) {
  if (section.size() < kAccountSectionPrefix.size() ||
      !EqualsIgnoringAsciiCase(section.substr(0, kAccountSectionPrefix.size()),
                               kAccountSectionPrefix)) {
    return std::nullopt;
  }
  return section.substr(kAccountSectionPrefix.size());
}

// An account's section as the file writes it, and the account's name in it.
struct AccountSectionName {
  std::string_view section;
  std::string_view name;
};

// The file's accounts in file order, as both programs read them: each section
// "[USER:<name>]" whose name is valid, the first of each name (any case)
// alone. The views are into lines.
inline std::vector<AccountSectionName> AccountSections(const std::vector<IniLine>& lines) {
  std::vector<AccountSectionName> accounts;
  for (const IniLine& line : lines) {
    if (line.kind != IniLine::Kind::Section) continue;
    const std::optional<std::string_view> name = AccountPart(line.name);
    if (!name || !IsAccountName(*name)) continue;
    bool seen = false;
    for (const AccountSectionName& account : accounts) {
      seen = seen || EqualsIgnoringAsciiCase(account.name, *name);
    }
    if (!seen) accounts.push_back({line.name, *name});
  }
  return accounts;
}

// Section SYSTEM: written by hand, read by ReadSystemSettings.
// Where the proxy listens when PORT is absent or not a number.
inline constexpr int kDefaultPort = 80;
inline constexpr std::string_view kPortKey = "PORT";
inline constexpr std::string_view kApiUrlKey = "API_URL";
inline constexpr std::string_view kCaFileKey = "CA_FILE";
inline constexpr std::string_view kHttpProxyKey = "HTTP_PROXY";
inline constexpr std::string_view kRouteKey = "ROUTE";
inline constexpr std::string_view kSignatureMethodKey = "SIGNATURE_METHOD";
inline constexpr std::string_view kRealmKey = "REALM";
inline constexpr std::string_view kTraceKey = "TRACE";
// The commands --authorize and --check: the out-of-band flow's three URLs
// (RFC 5849 section 2) and the request that names the account.
inline constexpr std::string_view kRequestTokenUrlKey = "REQUEST_TOKEN_URL";
inline constexpr std::string_view kAuthorizeUrlKey = "AUTHORIZE_URL";
inline constexpr std::string_view kAccessTokenUrlKey = "ACCESS_TOKEN_URL";
inline constexpr std::string_view kCheckUrlKey = "CHECK_URL";
// Who may connect: the local addresses listened on, the client addresses
// answered, and the second listener that speaks TLS.
inline constexpr std::string_view kListenKey = "LISTEN";
inline constexpr std::string_view kAllowKey = "ALLOW";
inline constexpr std::string_view kTlsPortKey = "TLS_PORT";
inline constexpr std::string_view kTlsCertKey = "TLS_CERT";
inline constexpr std::string_view kTlsKeyKey = "TLS_KEY";
inline constexpr std::array<std::string_view, 17> kSystemKeys = {
    kPortKey,         kApiUrlKey,         kCaFileKey,
    kHttpProxyKey,    kRouteKey,          kSignatureMethodKey,
    kRealmKey,        kTraceKey,          kRequestTokenUrlKey,
    kAuthorizeUrlKey, kAccessTokenUrlKey, kCheckUrlKey,
    kListenKey,       kAllowKey,          kTlsPortKey,
    kTlsCertKey,      kTlsKeyKey};

}  // namespace pellix
