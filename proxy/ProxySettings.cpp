#include "proxy/ProxySettings.h"

#include <utility>

#include "common/AsciiText.h"
#include "proxy/Routes.h"

namespace pellix::proxy {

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
  return read;
}

std::string DescribeSystemSettings(const SystemSettings& system) {
  const ApiOrigin& api = system.api;
  std::string text = "API " + api.Text() + " (" + (api.https ? "https" : "http") + ", host " +
                     api.host + ", port " + std::to_string(api.port) + "), route " + system.route +
                     ", " + std::string(SignatureMethodName(system.signatureMethod));
  text += system.caFile.empty() ? ", no CA file" : ", CA file " + system.caFile;
  text += system.httpProxy ? ", through HTTP proxy " + system.httpProxy->host + ":" +
                                 std::to_string(system.httpProxy->port)
                           : ", no HTTP proxy";
  return text;
}

}  // namespace pellix::proxy
