#pragma once
// What the proxy reads from its settings file at start, checked: the API it
// signs for and forwards to, how it reaches it, and the route a request takes.
// Plain functions over text; the window reads the file and shows the errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/IniFile.h"
#include "common/Result.h"
#include "oauth/Signing.h"

namespace pellix::proxy {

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

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// What an accepted request becomes.
enum class Route {
  Legacy,       // the status update, rewritten for the 1.1 endpoints
  XV2,          // the status update, sent to POST /2/tweets as JSON
  Passthrough,  // any request, kept as sent and signed
};

struct SystemSettings {
  std::uint16_t port = 80;  // where the proxy listens
  ApiOrigin api;
  std::string caFile;                 // extra trusted CAs (PEM), empty when none
  std::optional<HostPort> httpProxy;  // reached with CONNECT
  Route route = Route::Legacy;
  SignatureMethod signatureMethod = SignatureMethod::HmacSha1;
  std::string realm;   // empty when none
  bool trace = false;  // base strings to stderr
};

// The build's API host: "host" or "host:port", plain HTTP.
Result<ApiOrigin> ParseApiHost(std::string_view apiHost);
// "http://host[:port]" or "https://host[:port]", a lone trailing "/" allowed.
Result<ApiOrigin> ParseApiUrl(std::string_view url);
// "http://host:port" of an HTTP proxy; the port is required.
Result<HostPort> ParseHttpProxy(std::string_view url);

std::string_view RouteName(Route route);

// Section SYSTEM, every value checked. defaultApi stands where API_URL is absent.
Result<SystemSettings> ReadSystemSettings(const IniFile& settings, const ApiOrigin& defaultApi);

// The OAuth values go into a header line, so none may hold a control character.
Status CheckOAuthValue(std::string_view key, std::string_view value);

}  // namespace pellix::proxy
