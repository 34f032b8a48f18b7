/*
 * Reads the proxy's settings file and checks every value: the four OAuth values, ID_Pass, section
 * SYSTEM, the listen addresses, the allow list and the TLS listener's port, certificate and key.
 * ReadProxySettings runs the checks in a fixed order (OAuth values, then system settings, then
 * client access) and returns the first error it meets, so a file with several faults reports only
 * the earliest. The other functions turn settings and listen failures into text for the log.
 */
#include "proxy/ProxySettings.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/AsciiText.h"
#include "common/RegularFile.h"
#include "common/SettingsKeys.h"
#include "proxy/Routes.h"

namespace pellix::proxy {

// Any control character in the value fails it, and the message names the key so the user knows
// which line of the file to change.
Status CheckOAuthValue(std::string_view key, std::string_view value) {
  if (HasAsciiControl(value)) {
    return Error{std::string(key) +
                 " holds a control character, which cannot go into a header line"};
  }
  return {};
}

OAuthKeys ReadOAuthKeys(const IniFile& settings) {
  return {settings.ReadString("USER", "Consumer_key", ""),
          settings.ReadString("USER", "Consumer_secret", ""),
          settings.ReadString("USER", "Access_Token", ""),
          settings.ReadString("USER", "Access_Token_Secret", "")};
}

Result<ProxySettings> ReadProxySettings(const IniFile& settings, OAuthKeys keys,
                                        const ApiOrigin& defaultApi) {
  ProxySettings read;
  read.keys = std::move(keys);
  read.IdPassDigest = settings.ReadString("USER", "ID_Pass", "");
  // Each key name is paired with its value, so an error names the offending key; the loop stops at
  // the first value that fails.
  const std::pair<std::string_view, const std::string*> oauthValues[] = {
      {"Consumer_key", &read.keys.ConsumerKey},
      {"Consumer_secret", &read.keys.ConsumerSecret},
      {"Access_Token", &read.keys.AccessToken},
      {"Access_Token_Secret", &read.keys.AccessTokenSecret},
  };
  for (const auto& [key, value] : oauthValues) {
    if (Status checked = CheckOAuthValue(key, *value); !checked) return Error{checked.error()};
  }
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
    Result<std::vector<IpAddress>> addresses = ParseListenAddresses(listen);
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
  // TLS_PORT decides the case: without it neither file may be named, and with it both must be
  // named and both must pass the file checks.
  if (port.empty()) {
    if (!access.tlsCert.empty() || !access.tlsKey.empty()) {
      return Error{"TLS_CERT and TLS_KEY need TLS_PORT, the port the TLS listener takes"};
    }
    return access;
  }
  Result<std::uint16_t> parsed = ParsePortNumber(port);
  // The parser's message gets "TLS_" put in front of it, so the message names the key that held
  // the bad value.
  if (!parsed) return Error{"TLS_" + parsed.error()};
  // The port is stored before the file checks, but any later failure returns only the error, so a
  // half-checked ClientAccess never leaves this function.
  access.tlsPort = *parsed;
  if (access.tlsCert.empty() || access.tlsKey.empty()) {
    return Error{"TLS_PORT needs TLS_CERT and TLS_KEY, the PEM files of its certificate and key"};
  }
  if (Status readable = CheckTlsCertFile(access.tlsCert); !readable) return Error{readable.error()};
  if (Status readable = CheckTlsKeyFile(access.tlsKey); !readable) return Error{readable.error()};
  return access;
}

std::string DescribeSystemSettings(const SystemSettings& system) {
  const ApiOrigin& api = system.api;
  std::string text = "API " + api.Text() + " (" + (api.https ? "https" : "http") + ", host " +
                     api.host + ", port " + std::to_string(api.port) + "), route " + system.route +
                     ", " + std::string(SignatureMethodName(system.signatureMethod));
  // A missing CA file and a missing HTTP proxy are each written out, so the line always states
  // both.
  text += system.caFile.empty() ? ", no CA file" : ", CA file " + system.caFile;
  text += system.httpProxy ? ", through HTTP proxy " + system.httpProxy->host + ":" +
                                 std::to_string(system.httpProxy->port)
                           : ", no HTTP proxy";
  return text;
}

// Gives a hint only for a port from 1 to 1023 refused for lack of permission: port 80 with an
// error ending in strerror(EACCES) gets the PORT advice, while port 8080, port 0 or any other
// error gets empty text.
std::string ListenFix(std::uint16_t port, std::string_view error) {
  // Port 0 takes any free port, so its refusal is not about privilege.
  if (port == 0 || port > 1023 || !error.ends_with(std::strerror(EACCES))) return {};
  return "set PORT above 1023 (pellixsetting, or PORT=8080 in [SYSTEM])";
}

std::string ListenFailure(std::uint16_t port, std::string_view error) {
  std::string text = "Cannot listen on port " + std::to_string(port) + ": ";
  text.append(error);
  // With port 80 refused for permission, this reads "Cannot listen on port 80: <error>; set PORT
  // above 1023 ..."; any other failure ends at the error.
  if (const std::string fix = ListenFix(port, error); !fix.empty()) text += "; " + fix;
  return text;
}

}  // namespace pellix::proxy
