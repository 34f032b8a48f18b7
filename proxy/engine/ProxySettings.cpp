/*
 * Turns the settings file into ProxySettings: USER's OAuth values and ID_Pass, every USER:<name>
 * account, section SYSTEM through ReadSystemSettings, and the listeners and TLS files in
 * ClientAccess. ReadProxySettings runs these steps in order and returns the first error unchanged.
 * Accounts take USER's consumer pair as their default and are refused when a value holds a control
 * character or when two sections share an ID_Pass. The remaining functions build the texts that
 * the start and reloads show about settings and ports.
 */
#include "proxy/engine/ProxySettings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/AsciiText.h"
#include "common/ListenAddresses.h"
#include "common/RegularFile.h"
#include "common/SettingsKeys.h"
#include "proxy/routes/Routes.h"

namespace pellix::proxy {

// Returns an empty Status on success. The error names the key, so the caller can add the section.
Status CheckOAuthValue(std::string_view key, std::string_view value) {
  if (HasAsciiControl(value)) {
    return Error{std::string(key) +
                 " holds a control character, which cannot go into a header line"};
  }
  return {};
}

namespace {

// "[" + name + "]", appended: GCC 12 at -O2 misreads a chain of operator+ that
// begins with a literal as an overflowing copy (-Wstringop-overflow, GCC bug 105329).
std::string Bracketed(std::string_view prefix, std::string_view name) {
  // Built by appending into a string reserved to the exact length: prefix P and name n give [Pn],
  // which is 4 bytes.
  std::string out;
  out.reserve(prefix.size() + name.size() + 2);
  out += '[';
  out += prefix;
  out += name;
  out += ']';
  return out;
}

}  // namespace

std::string AccountSection(std::string_view name) {
  return Bracketed(kAccountSectionPrefix, name);
}

Result<std::vector<Account>> ReadAccounts(const IniFile& settings, const OAuthKeys& user,
                                          std::string_view userIdPassDigest) {
  std::vector<Account> accounts;
  const std::optional<std::vector<IniLine>> lines = settings.ReadLines();
  // A file without lines yields no accounts, not an error.
  if (!lines) return accounts;
  // Whose ID_Pass each digest is, to name both of a pair.
  std::vector<std::pair<std::string, std::string>> owners;
  if (!userIdPassDigest.empty()) {
    // USER's own digest is recorded first, so an account sharing it is reported against USER's
    // section.
    owners.emplace_back(std::string(userIdPassDigest), Bracketed(kUserSection, {}));
  }
  for (const auto& [section, name] : AccountSections(*lines)) {
    Account account;
    account.name = std::string(name);
    // Without ID_Pass no credential chooses it (the check of the file says
    // so), but the commands still reach it by name.
    account.IdPassDigest = settings.ReadString(section, "ID_Pass", "");
    // Only the consumer pair falls back to USER's; an account's token pair defaults to empty.
    account.keys = {settings.ReadString(section, "Consumer_key", user.ConsumerKey),
                    settings.ReadString(section, "Consumer_secret", user.ConsumerSecret),
                    settings.ReadString(section, "Access_Token", ""),
                    settings.ReadString(section, "Access_Token_Secret", "")};
    // A key present but empty reads as absent, as everywhere in the file.
    if (account.keys.ConsumerKey.empty()) account.keys.ConsumerKey = user.ConsumerKey;
    if (account.keys.ConsumerSecret.empty()) account.keys.ConsumerSecret = user.ConsumerSecret;
    const std::string where = AccountSection(account.name);
    // These are pointers into account.keys, taken after the defaults above, so the values checked
    // are the ones that will be used.
    const std::pair<std::string_view, const std::string*> values[] = {
        {"Consumer_key", &account.keys.ConsumerKey},
        {"Consumer_secret", &account.keys.ConsumerSecret},
        {"Access_Token", &account.keys.AccessToken},
        {"Access_Token_Secret", &account.keys.AccessTokenSecret},
    };
    for (const auto& [key, value] : values) {
      if (Status checked = CheckOAuthValue(key, *value); !checked) {
        return Error{where + " " + checked.error()};
      }
    }
    // Each earlier digest, USER's included, is compared ignoring ASCII case. An account without
    // ID_Pass skips the loop, so any number of accounts may leave it out.
    for (const auto& [digest, owner] : owners) {
      if (account.IdPassDigest.empty()) break;
      if (EqualsIgnoringAsciiCase(digest, account.IdPassDigest)) {
        return Error{owner + " and " + where +
                     " have the same ID_Pass, so the credential cannot say which account posts"};
      }
    }
    // Empty digests are never recorded, so they never clash.
    if (!account.IdPassDigest.empty()) owners.emplace_back(account.IdPassDigest, where);
    accounts.push_back(std::move(account));
  }
  return accounts;
}

// Absent values read as empty. They are checked only when ReadProxySettings takes them.
OAuthKeys ReadOAuthKeys(const IniFile& settings) {
  return {settings.ReadString("USER", "Consumer_key", ""),
          settings.ReadString("USER", "Consumer_secret", ""),
          settings.ReadString("USER", "Access_Token", ""),
          settings.ReadString("USER", "Access_Token_Secret", "")};
}

// Order matters: the OAuth values are checked before ReadAccounts uses them as defaults, and the
// first error from any step ends the read.
Result<ProxySettings> ReadProxySettings(const IniFile& settings, OAuthKeys keys,
                                        const ApiOrigin& defaultApi) {
  ProxySettings read;
  read.keys = std::move(keys);
  read.IdPassDigest = settings.ReadString("USER", "ID_Pass", "");
  const std::pair<std::string_view, const std::string*> oauthValues[] = {
      {"Consumer_key", &read.keys.ConsumerKey},
      {"Consumer_secret", &read.keys.ConsumerSecret},
      {"Access_Token", &read.keys.AccessToken},
      {"Access_Token_Secret", &read.keys.AccessTokenSecret},
  };
  for (const auto& [key, value] : oauthValues) {
    if (Status checked = CheckOAuthValue(key, *value); !checked) return Error{checked.error()};
  }
  // Accounts default to the keys passed in, which the caller may keep from before rather than read
  // now.
  Result<std::vector<Account>> accounts = ReadAccounts(settings, read.keys, read.IdPassDigest);
  if (!accounts) return Error{accounts.error()};
  read.accounts = std::move(accounts.value());
  Result<SystemSettings> system = ReadSystemSettings(settings, defaultApi, RouteNames());
  if (!system) return Error{system.error()};
  read.system = std::move(system.value());
  Result<ClientAccess> access = ReadClientAccess(settings);
  if (!access) return Error{access.error()};
  read.access = std::move(access.value());
  return read;
}

Result<ClientAccess> ReadClientAccess(const IniFile& settings) {
  ClientAccess access;
  // An empty value counts as absent, as for every key of the file.
  if (const std::string listen = settings.ReadString(kSystemSection, kListenKey, "");
      !listen.empty()) {
    Result<std::vector<IpAddress>> addresses = ParseListenValue(listen);
    if (!addresses) return Error{addresses.error()};
    access.listen = std::move(addresses.value());
  }
  if (const std::string allow = settings.ReadString(kSystemSection, kAllowKey, "");
      !allow.empty()) {
    Result<AllowList> list = ParseAllowList(allow);
    if (!list) return Error{list.error()};
    access.allow = std::move(list.value());
  }
  const std::string port = settings.ReadString(kSystemSection, kTlsPortKey, "");
  access.tlsCert = settings.ReadString(kSystemSection, kTlsCertKey, "");
  access.tlsKey = settings.ReadString(kSystemSection, kTlsKeyKey, "");
  // Without TLS_PORT, a TLS_CERT or TLS_KEY on its own is an error; with neither, no TLS port is
  // set here.
  if (port.empty()) {
    if (!access.tlsCert.empty() || !access.tlsKey.empty()) {
      return Error{"TLS_CERT and TLS_KEY need TLS_PORT, the port the TLS listener takes"};
    }
    return access;
  }
  Result<std::uint16_t> parsed = ParsePortNumber(port);
  // The port parser's error gets a TLS_ prefix.
  if (!parsed) return Error{"TLS_" + parsed.error()};
  access.tlsPort = *parsed;
  if (access.tlsCert.empty() || access.tlsKey.empty()) {
    return Error{"TLS_PORT needs TLS_CERT and TLS_KEY, the PEM files of its certificate and key"};
  }
  // The files are checked only once the port and both paths are present.
  if (Status readable = CheckTlsCertFile(access.tlsCert); !readable) return Error{readable.error()};
  if (Status readable = CheckTlsKeyFile(access.tlsKey); !readable) return Error{readable.error()};
  return access;
}

std::string DescribeSystemSettings(const SystemSettings& system) {
  const ApiOrigin& api = system.api;
  std::string text = "API " + api.Text() + " (" + (api.https ? "https" : "http") + ", host " +
                     api.host + ", port " + std::to_string(api.port) + "), route " + system.route +
                     ", " + std::string(SignatureMethodName(system.signatureMethod));
  // Each optional part is named whether present or not, so the text always has the same fields.
  text += system.caFile.empty() ? ", no CA file" : ", CA file " + system.caFile;
  text += system.httpProxy ? ", through HTTP proxy " + system.httpProxy->host + ":" +
                                 std::to_string(system.httpProxy->port)
                           : ", no HTTP proxy";
  return text;
}

std::string ListenFix(std::uint16_t port, std::string_view error) {
  // Port 0 takes any free port, so its refusal is not about privilege.
  if (port == 0 || port > 1023 || !error.ends_with(std::strerror(EACCES))) return {};
  return "set PORT above 1023 (pellixsetting, or PORT=8080 in [SYSTEM])";
}

std::string ListenFailure(std::uint16_t port, std::string_view error) {
  std::string text = "Cannot listen on port " + std::to_string(port) + ": ";
  text.append(error);
  // The advice, when there is any, follows after a semicolon.
  if (const std::string fix = ListenFix(port, error); !fix.empty()) text += "; " + fix;
  return text;
}

}  // namespace pellix::proxy
