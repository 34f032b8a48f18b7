#pragma once
// What the proxy reads from its settings file at start beyond section SYSTEM
// (common/SystemSettings.h): the OAuth values and their checks, and ID_Pass.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"
#include "common/Result.h"
#include "common/SystemSettings.h"
#include "proxy/rules/ClientPolicy.h"

namespace pellix::proxy {

// The OAuth values go into a header line, so none may hold a control character.
Status CheckOAuthValue(std::string_view key, std::string_view value);

// The four OAuth values of section USER.
struct OAuthKeys {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AccessToken;
  std::string AccessTokenSecret;
};

// An account of its own, section "[USER:<name>]": chosen by the client's
// credential, it signs with its own token pair.
struct Account {
  std::string name;          // as the section writes it after "USER:"
  OAuthKeys keys;            // Consumer_key and Consumer_secret default to USER's
  std::string IdPassDigest;  // empty: no credential chooses it
};

// "[USER:work]", as the log names an account.
std::string AccountSection(std::string_view name);

// Every "[USER:<name>]" section with a valid name, in the file's order (the
// first of a name, as the reader finds it); one without ID_Pass has an empty
// digest, which no credential matches. user holds USER's Consumer_key and
// Consumer_secret, the default of each account's. An error when a value holds a
// control character or two accounts, USER among them, have one ID_Pass: the
// credential could not say which of them posts.
Result<std::vector<Account>> ReadAccounts(const IniFile& settings, const OAuthKeys& user,
                                          std::string_view userIdPassDigest);

// Everything the proxy reads from its settings file.
struct ProxySettings {
  OAuthKeys keys;
  std::string IdPassDigest;  // ID_Pass
  std::vector<Account> accounts;
  SystemSettings system;
  ClientAccess access;
};

// LISTEN, ALLOW and the TLS listener's keys of section SYSTEM, every value
// checked: TLS_PORT needs TLS_CERT and TLS_KEY, readable regular files.
Result<ClientAccess> ReadClientAccess(const IniFile& settings);

// The OAuth values from section USER.
OAuthKeys ReadOAuthKeys(const IniFile& settings);

// The settings file, every value checked: keys (the OAuth values the caller
// keeps, as read by ReadOAuthKeys), ID_Pass, and section SYSTEM with defaultApi
// where API_URL is absent.
Result<ProxySettings> ReadProxySettings(const IniFile& settings, OAuthKeys keys,
                                        const ApiOrigin& defaultApi);

// The settings in use, as the start and a reload say them: "API <origin>
// (<scheme>, host <host>, port <port>), route <route>, <method>, <CA file>,
// <HTTP proxy>".
std::string DescribeSystemSettings(const SystemSettings& system);

// What to do about a port that could not be opened, or empty when nothing is
// known to help: below 1024 only a privileged process may bind, so a normal
// user's EACCES ("Permission denied", alone or after the address) asks for a
// higher PORT. error: the listener's text of the failure.
std::string ListenFix(std::uint16_t port, std::string_view error);

// "Cannot listen on port <port>: <error>", and ListenFix's advice after "; ".
std::string ListenFailure(std::uint16_t port, std::string_view error);

}  // namespace pellix::proxy
