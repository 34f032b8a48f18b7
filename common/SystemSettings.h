#pragma once
// Section SYSTEM of the settings file: where the proxy listens, the API it
// signs for and forwards to, how it reaches it, and the route a request takes.
// Plain functions over text, shared by the proxy (which reads them at start)
// and the settings window (which checks them before it writes).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/IniFile.h"
#include "common/Result.h"
#include "common/SignatureMethod.h"

namespace pellix {

// Scheme, host and port of the API (RFC 3986 section 3.2).
struct ApiOrigin {
  bool https = false;
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 80;

  std::uint16_t DefaultPort() const { return https ? 443 : 80; }
  // "host", or "host:port" when the port is not the scheme's default: the
  // Host field (RFC 9110 section 7.2) and the authority of the signed URL
  // (RFC 5849 section 3.4.1.2).
  std::string Authority() const;
  // "http://host" or "https://host:8443".
  std::string Text() const;
  // The host to connect to and to verify the certificate against: an IPv6
  // literal without its brackets.
  std::string ConnectHost() const;
};

// A full http(s) URL: where a request goes and what it is signed for.
struct AbsoluteUrl {
  ApiOrigin origin;
  std::string path;   // "/" at least, as written
  std::string query;  // after "?", without it; may be empty

  // The base string URI of RFC 5849 section 3.4.1.2: origin and path.
  std::string BaseUri() const { return origin.Text() + path; }
  // The request target (RFC 9112 section 3.2.1): path and query.
  std::string Target() const { return query.empty() ? path : path + "?" + query; }
  std::string Text() const { return origin.Text() + Target(); }
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// The values ROUTE may take, in the order of common/RouteList.h: the status
// update rewritten for the 1.1 endpoints, the status update sent to X's POST
// /2/tweets, any request kept as sent and signed.
inline constexpr auto kRouteNames = std::to_array<std::string_view>({
#define PELLIX_ROUTE(Function, name) name,
#include "common/RouteList.h"
#undef PELLIX_ROUTE
});
// The route a request takes when ROUTE is absent: the list's first.
inline constexpr std::string_view kDefaultRoute = kRouteNames.front();
// Where X's API v2 is today.
inline constexpr std::string_view kXApiUrl = "https://api.x.com";

struct SystemSettings {
  std::uint16_t port = 80;  // where the proxy listens
  ApiOrigin api;
  bool apiUrlSet = false;             // API_URL was given, not the build's API host
  std::string caFile;                 // extra trusted CAs (PEM), empty when none
  std::optional<HostPort> httpProxy;  // reached with CONNECT
  std::string route{kDefaultRoute};   // one of the route names, lower case
  SignatureMethod signatureMethod = SignatureMethod::HmacSha1;
  std::string realm;   // empty when none
  bool trace = false;  // base strings to stderr
  // The commands' URLs; none when the key is absent.
  std::optional<AbsoluteUrl> requestTokenUrl;
  std::optional<AbsoluteUrl> authorizeUrl;
  std::optional<AbsoluteUrl> accessTokenUrl;
  std::optional<AbsoluteUrl> checkUrl;
};

// The build's API host: "host" or "host:port", plain HTTP.
Result<ApiOrigin> ParseApiHost(std::string_view apiHost);
// "http://host[:port]" or "https://host[:port]", a lone trailing "/" allowed.
Result<ApiOrigin> ParseApiUrl(std::string_view url);
// "http(s)://host[:port][/path][?query]", the value of key; a fragment is
// refused, as it never reaches a server. A missing path is "/".
Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view key, std::string_view url);
// "http://host:port" of an HTTP proxy; the port is required.
Result<HostPort> ParseHttpProxy(std::string_view url);
// One of routeNames, in any letter case; the name in lower case.
Result<std::string> ParseRoute(std::string_view text, std::span<const std::string_view> routeNames);
// "HMAC-SHA1", "HMAC-SHA256" or "PLAINTEXT", in any letter case.
Result<SignatureMethod> ParseSignatureMethod(std::string_view text);

// A port to listen on as a person types it: decimal digits, 1 to 65535.
Result<std::uint16_t> ParsePortNumber(std::string_view text);
// A CA file the proxy can use: a readable regular file holding at least one
// PEM certificate (RFC 7468 section 5). The error names CA_FILE, the path and
// why.
Status CheckCaFile(const std::string& path);
// The TLS listener's certificate chain and private key: readable regular
// files holding a PEM certificate, or a PEM private key. The error names
// TLS_CERT or TLS_KEY, the path and why.
Status CheckTlsCertFile(const std::string& path);
Status CheckTlsKeyFile(const std::string& path);

// Section SYSTEM, every value checked. defaultApi stands where API_URL is
// absent; routeNames are the values ROUTE may take.
Result<SystemSettings> ReadSystemSettings(const IniFile& settings, const ApiOrigin& defaultApi,
                                          std::span<const std::string_view> routeNames);

}  // namespace pellix
