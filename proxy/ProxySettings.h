#pragma once
// What the proxy reads from its settings file at start beyond section SYSTEM
// (common/SystemSettings.h): the routes a request may take, and the checks of
// the OAuth values.

#include <array>
#include <string>
#include <string_view>

#include "common/IniFile.h"
#include "common/Result.h"
#include "common/SystemSettings.h"

namespace pellix::proxy {

// What an accepted request becomes.
enum class Route {
  Legacy,       // the status update, rewritten for the 1.1 endpoints
  XV2,          // the status update, sent to POST /2/tweets as JSON
  Passthrough,  // any request, kept as sent and signed
};

// The values ROUTE may take, as ReadSystemSettings checks them.
inline constexpr std::array<std::string_view, 3> kRouteNames = {"legacy", "x-v2", "passthrough"};

std::string_view RouteName(Route route);
// A name of kRouteNames; Legacy for any other.
Route RouteFromName(std::string_view name);

// The OAuth values go into a header line, so none may hold a control character.
Status CheckOAuthValue(std::string_view key, std::string_view value);

// The four OAuth values of section USER.
struct OAuthKeys {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AccessToken;
  std::string AccessTokenSecret;
};

// Everything the proxy reads from its settings file.
struct ProxySettings {
  OAuthKeys keys;
  std::string IdPassDigest;  // ID_Pass
  SystemSettings system;
};

// The OAuth values from section USER.
OAuthKeys ReadOAuthKeys(const IniFile& settings);

// The settings file, every value checked: keys (the OAuth values the caller
// keeps, as read by ReadOAuthKeys), ID_Pass, and section SYSTEM with defaultApi
// where API_URL is absent.
Result<ProxySettings> ReadProxySettings(const IniFile& settings, OAuthKeys keys,
                                        const ApiOrigin& defaultApi);

}  // namespace pellix::proxy
