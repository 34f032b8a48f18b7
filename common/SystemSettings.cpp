/*
 * Turns the text of section SYSTEM into checked values. SplitScheme cuts a URL at "://",
 * ParseAuthority checks "host[:port]", and each public Parse function adds its key's own rules.
 * Every failure goes through Refusal, so an error reads as key, quoted value and reason.
 * ReadSystemSettings reads the keys in a fixed order and stops at the first refusal; its PLAINTEXT
 * checks must run after API_URL and SIGNATURE_METHOD are read, as they test both. The PEM checks
 * read a file whole and look only for the shape of a PEM block, never decoding the Base64.
 */
#include "common/SystemSettings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/AsciiText.h"
#include "common/RegularFile.h"
#include "common/SettingsKeys.h"

namespace pellix {

namespace {

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

// Every refusal of this file has one shape: Refusal("PORT", "0x", "must be ...") gives PORT "0x":
// must be .... The value is quoted as written, with no escaping.
Error Refusal(std::string_view key, std::string_view value, std::string_view why) {
  return Error{std::string(key) + " " + Quoted(value) + ": " + std::string(why)};
}

// A registered name or an IPv4 address (RFC 3986 section 3.2.2), as DNS
// writes them; or an IPv6 literal in brackets.
bool IsHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // "[::]" is the shortest bracketed literal at four bytes. Inside the brackets only hex digits,
    // ':' and '.' pass; the characters are checked, not how they are arranged.
    if (host.size() < 4 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    const bool letterOrDigit =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letterOrDigit && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed, so "80x" fails, and the value must lie in 1..65535, so "0"
  // and "70000" fail. A number too big for unsigned makes from_chars report an error rather than
  // wrap.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// port stays empty when no colon follows the host, so each caller picks its own default.
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
};

// host[:port]; why it is not one, or the parts.
Result<Authority> ParseAuthority(std::string_view text) {
  // Userinfo ("user@host") is refused wherever the '@' stands, before any split.
  if (text.find('@') != std::string_view::npos) return Error{"user information is not allowed"};
  // The port's colon is the last one after an IPv6 literal's closing bracket.
  const std::size_t bracket = text.rfind(']');
  const std::size_t colon = text.rfind(':');
  Authority parts;
  std::string_view host = text;
  // Example: in "[::1]:8080" the ']' is at 4 and the last ':' at 5, so the host is "[::1]" and the
  // port 8080. In "[::1]" the last ':' comes before ']', so the whole text is the host. "h:"
  // leaves an empty port text, which ParsePort refuses.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = text.substr(0, colon);
    parts.port = ParsePort(text.substr(colon + 1));
    if (!parts.port) return Error{"the port must be a number from 1 to 65535"};
  }
  if (!IsHost(host)) return Error{"the host name is missing or not a host name"};
  // From here on, hosts compare and print in lower case.
  parts.host = AsciiLowered(host);
  return parts;
}

// Splits "scheme://rest"; rest keeps everything after "//".
bool SplitScheme(std::string_view url, std::string* scheme, std::string_view* rest) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  *scheme = AsciiLowered(url.substr(0, separator));
  *rest = url.substr(separator + 3);
  return true;
}

// "a, b or c"
std::string Alternatives(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One name gives that name alone, two give "a or b", and none give an empty text.
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

std::string ApiOrigin::Authority() const {
  // Example: https with port 443 gives "host", with 8443 "host:8443"; an IPv6 host keeps its
  // brackets, as in "[::1]:8080".
  if (port == DefaultPort()) return host;
  return host + ":" + std::to_string(port);
}

std::string ApiOrigin::Text() const {
  std::string text = https ? "https://" : "http://";
  return text.append(Authority());
}

std::string ApiOrigin::ConnectHost() const {
  // IsHost only accepts a leading '[' with a closing ']', so dropping the first and last bytes
  // turns "[::1]" into "::1".
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

Result<ApiOrigin> ParseApiHost(std::string_view apiHost) {
  Result<Authority> parts = ParseAuthority(apiHost);
  if (!parts) return Refusal("API_HOST", apiHost, parts.error());
  // API_HOST carries no scheme, so the origin is plain HTTP and an absent port means 80.
  return ApiOrigin{false, parts->host, parts->port.value_or(80)};
}

Result<ApiOrigin> ParseApiUrl(std::string_view url) {
  std::string scheme;
  std::string_view rest;
  if (!SplitScheme(url, &scheme, &rest)) {
    return Refusal("API_URL", url, "write it as http://host[:port] or https://host[:port]");
  }
  if (scheme != "http" && scheme != "https") {
    return Refusal("API_URL", url, "the scheme must be http or https");
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);  // a lone "/" is no path
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return Refusal("API_URL", url, "a path, query or fragment is not allowed");
  }
  Result<Authority> parts = ParseAuthority(rest);
  if (!parts) return Refusal("API_URL", url, parts.error());
  const bool https = scheme == "https";
  return ApiOrigin{https, parts->host, parts->port.value_or(https ? 443 : 80)};
}

Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view key, std::string_view url) {
  std::string scheme;
  std::string_view rest;
  // One refusal covers both a missing "://" and any scheme other than http and https.
  if (!SplitScheme(url, &scheme, &rest) || (scheme != "http" && scheme != "https")) {
    return Refusal(key, url, "write it as http(s)://host[:port]/path");
  }
  if (rest.find('#') != std::string_view::npos) {
    return Refusal(key, url, "a fragment is not allowed");
  }
  // Bytes a request line cannot carry as they are (RFC 9112 section 3.2).
  for (char c : rest) {
    // The test covers the whole rest, query included, before the authority is split. A blank, or a
    // byte of 0x80 or above, anywhere refuses the URL; '%' escapes are kept as written.
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return Refusal(key, url, "a blank, control or non-ASCII character is not allowed");
    }
  }
  // The authority ends at the first '/' or '?'; with neither, npos makes substr take the whole
  // rest.
  const std::size_t pathStart = rest.find_first_of("/?");
  Result<Authority> parts = ParseAuthority(rest.substr(0, pathStart));
  if (!parts) return Refusal(key, url, parts.error());
  AbsoluteUrl parsed;
  parsed.origin.https = scheme == "https";
  parsed.origin.host = parts->host;
  parsed.origin.port = parts->port.value_or(parsed.origin.DefaultPort());
  const std::string_view target =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  const std::size_t question = target.find('?');
  parsed.path = std::string(target.substr(0, question));
  if (parsed.path.empty()) parsed.path = "/";
  if (question != std::string_view::npos) parsed.query = std::string(target.substr(question + 1));
  return parsed;
}

Result<HostPort> ParseHttpProxy(std::string_view url) {
  std::string scheme;
  std::string_view rest;
  // Only the http scheme is taken for the proxy itself.
  if (!SplitScheme(url, &scheme, &rest) || scheme != "http") {
    return Refusal("HTTP_PROXY", url, "write it as http://host:port");
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return Refusal("HTTP_PROXY", url, "a path, query or fragment is not allowed");
  }
  Result<Authority> parts = ParseAuthority(rest);
  if (!parts) return Refusal("HTTP_PROXY", url, parts.error());
  if (!parts->port) return Refusal("HTTP_PROXY", url, "the port is required");
  return HostPort{parts->host, *parts->port};
}

Result<std::string> ParseRoute(std::string_view text,
                               std::span<const std::string_view> routeNames) {
  const std::string lower = AsciiLowered(text);
  for (std::string_view name : routeNames) {
    // The lowered text is compared with each name as given, so only names written in lower case
    // can ever match. "Abc" gives "abc" when routeNames holds "abc".
    if (lower == name) return lower;
  }
  return Refusal("ROUTE", text, "must be " + Alternatives(routeNames));
}

Result<SignatureMethod> ParseSignatureMethod(std::string_view text) {
  for (SignatureMethod method :
       {SignatureMethod::HmacSha1, SignatureMethod::HmacSha256, SignatureMethod::Plaintext}) {
    // The three enumerators are tried in turn, ignoring ASCII case, so "hmac-sha256" gives
    // HmacSha256.
    if (EqualsIgnoringAsciiCase(text, SignatureMethodName(method))) return method;
  }
  return Refusal("SIGNATURE_METHOD", text, "must be HMAC-SHA1, HMAC-SHA256 or PLAINTEXT");
}

Result<std::uint16_t> ParsePortNumber(std::string_view text) {
  // from_chars would take a sign; a port is digits only.
  const bool digits =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  // Only a text made of digits reaches ParsePort, so "+80", " 80" and "" are refused here. Leading
  // zeros pass: "0080" gives 80.
  const std::optional<std::uint16_t> port = digits ? ParsePort(text) : std::nullopt;
  if (!port) return Refusal("PORT", text, "must be a number from 1 to 65535");
  return *port;
}

namespace {

// Whether text holds "-----BEGIN CERTIFICATE-----", Base64 lines and
// "-----END CERTIFICATE-----" (RFC 7468 sections 2 and 3).
bool HoldsPemCertificate(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // Each BEGIN marker is tried in turn, searching on from one byte past the last. One block whose
  // body holds at least one Base64 character, and nothing but Base64 characters and blanks, is
  // enough. A BEGIN with no END after it ends the search, since no later BEGIN can have one
  // either.
  for (std::size_t begin = text.find(kBegin); begin != std::string_view::npos;
       begin = text.find(kBegin, begin + 1)) {
    const std::size_t body = begin + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) return false;
    const std::string_view base64 = text.substr(body, end - body);
    bool any = false;
    bool valid = true;
    for (char c : base64) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
      any = any || letter;
      valid = valid && (letter || c == ' ' || c == '\t' || c == '\r' || c == '\n');
    }
    // Example: a body of only "\n\n" leaves any false, so the search moves to the next BEGIN.
    if (any && valid) return true;
  }
  return false;
}

// A private key's PEM block: PKCS #8's "PRIVATE KEY" (RFC 7468 section 10)
// or OpenSSL's older "RSA PRIVATE KEY" and "EC PRIVATE KEY".
bool HoldsPemPrivateKey(std::string_view text) {
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  // Only the order is looked for: "-----BEGIN ", then "PRIVATE KEY-----", then "-----END ". The
  // label is not compared, so any label ending in PRIVATE KEY passes, and the body is not read.
  const std::size_t end = text.find("PRIVATE KEY-----", begin);
  return end != std::string_view::npos && text.find("-----END ", end) != std::string_view::npos;
}

Status CheckPemFile(std::string_view key, const std::string& path, bool privateKey) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // The error_code form does not throw. A path that cannot be examined yields a status for which
  // exists is false, so it too is reported as "no such file".
  if (!std::filesystem::exists(status)) {
    return Refusal(key, path, "no such file");
  }
  if (!std::filesystem::is_regular_file(status)) {
    return Refusal(key, path, "is not a regular file");
  }
  // Opened without blocking: a FIFO swapped in after the check cannot hold us.
  const Result<std::string> content = ReadRegularFile(path);
  if (!content) return Refusal(key, path, "cannot be read (" + content.error() + ")");
  if (privateKey) {
    if (!HoldsPemPrivateKey(*content)) return Refusal(key, path, "holds no PEM private key");
  } else if (!HoldsPemCertificate(*content)) {
    return Refusal(key, path, "holds no PEM certificate");
  }
  return {};
}

}  // namespace

Status CheckCaFile(const std::string& path) {
  return CheckPemFile("CA_FILE", path, false);
}

Status CheckTlsCertFile(const std::string& path) {
  return CheckPemFile(kTlsCertKey, path, false);
}

Status CheckTlsKeyFile(const std::string& path) {
  return CheckPemFile(kTlsKeyKey, path, true);
}

Result<SystemSettings> ReadSystemSettings(const IniFile& settings, const ApiOrigin& defaultApi,
                                          std::span<const std::string_view> routeNames) {
  SystemSettings system;
  // A 32-bit number in the file; a TCP port is 16 bits.
  const std::int32_t port = settings.ReadInteger(kSystemSection, kPortKey, kDefaultPort);
  // ReadInteger falls back on kDefaultPort. This range lets 0 pass, unlike ParsePortNumber's 1 to
  // 65535, and its error does not take Refusal's shape.
  if (port < 0 || port > 65535) {
    return Error{"Port " + std::to_string(port) + " is out of range (0 to 65535)"};
  }
  system.port = static_cast<std::uint16_t>(port);

  // An empty value counts as absent, as for every key of the file.
  system.api = defaultApi;
  if (const std::string url = settings.ReadString(kSystemSection, kApiUrlKey, ""); !url.empty()) {
    Result<ApiOrigin> api = ParseApiUrl(url);
    // The refusal text is passed on unchanged. Each failure below returns at once, so later keys
    // are not read.
    if (!api) return Error{api.error()};
    system.api = std::move(api.value());
    system.apiUrlSet = true;
  }
  // CA_FILE is only stored here; checking the file is the separate CheckCaFile call.
  system.caFile = settings.ReadString(kSystemSection, kCaFileKey, "");
  if (const std::string proxy = settings.ReadString(kSystemSection, kHttpProxyKey, "");
      !proxy.empty()) {
    Result<HostPort> parsed = ParseHttpProxy(proxy);
    if (!parsed) return Error{parsed.error()};
    system.httpProxy = std::move(parsed.value());
  }
  if (const std::string route = settings.ReadString(kSystemSection, kRouteKey, "");
      !route.empty()) {
    Result<std::string> parsed = ParseRoute(route, routeNames);
    if (!parsed) return Error{parsed.error()};
    system.route = std::move(parsed.value());
  }
  if (const std::string method = settings.ReadString(kSystemSection, kSignatureMethodKey, "");
      !method.empty()) {
    Result<SignatureMethod> parsed = ParseSignatureMethod(method);
    if (!parsed) return Error{parsed.error()};
    system.signatureMethod = *parsed;
  }
  // PLAINTEXT sends the secrets themselves; RFC 5849 section 3.4.4 allows it
  // only over a secure channel.
  if (system.signatureMethod == SignatureMethod::Plaintext && !system.api.https) {
    return Error{
        "SIGNATURE_METHOD PLAINTEXT sends the secrets as the signature, so it needs an "
        "https:// API_URL (RFC 5849 section 3.4.4)"};
  }
  system.realm = settings.ReadString(kSystemSection, kRealmKey, "");
  // The realm is a quoted-string of the header (RFC 5849 section 3.5.1).
  if (HasAsciiControl(system.realm) || system.realm.find_first_of("\"\\") != std::string::npos) {
    return Refusal("REALM", system.realm, "a quote, backslash or control character is not allowed");
  }
  if (const std::string trace = settings.ReadString(kSystemSection, kTraceKey, "");
      !trace.empty()) {
    // Only the exact texts "0" and "1" pass; "true" or " 1" is refused.
    if (trace != "0" && trace != "1") return Refusal("TRACE", trace, "must be 0 or 1");
    system.trace = trace == "1";
  }
  // Each URL key is paired with the field it fills, so one loop parses all four alike.
  const std::pair<std::string_view, std::optional<AbsoluteUrl>*> urls[] = {
      {kRequestTokenUrlKey, &system.requestTokenUrl},
      {kAuthorizeUrlKey, &system.authorizeUrl},
      {kAccessTokenUrlKey, &system.accessTokenUrl},
      {kCheckUrlKey, &system.checkUrl},
  };
  for (const auto& [key, url] : urls) {
    const std::string text = settings.ReadString(kSystemSection, key, "");
    // An absent or empty key leaves its field without a value.
    if (text.empty()) continue;
    Result<AbsoluteUrl> parsed = ParseAbsoluteUrl(key, text);
    if (!parsed) return Error{parsed.error()};
    // The token requests are signed too: with PLAINTEXT, in the clear.
    if (system.signatureMethod == SignatureMethod::Plaintext && !parsed->origin.https &&
        key != kAuthorizeUrlKey) {
      // Example: with PLAINTEXT and an https API_URL, an http request token URL is refused here,
      // while the authorize URL is exempt from this check.
      return Refusal(key, text, "SIGNATURE_METHOD PLAINTEXT needs an https:// URL");
    }
    *url = std::move(parsed.value());
  }
  return system;
}

}  // namespace pellix
