// The SYSTEM section as both programs read it: every key through a real
// settings file, and the API origin's text.

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"
#include "common/SystemSettings.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestPki.h"

namespace pellix {
namespace {

using test::PrintTo;
using test::TempFolder;
using test::WriteBytes;

// ROUTE must name one of these. The cases accept any letter case and expect the lower-case name to
// be stored. They also treat "legacy" as the default, since ROUTE=legacy changes nothing.
constexpr std::array<std::string_view, 3> kRoutes = {"legacy", "x-v2", "passthrough"};

// Where API_URL is absent: the build's API host.
const ApiOrigin kDefaultApi{false, "api.example", 80};

// Each instance owns a temporary folder. Every Read call overwrites the same file there and parses
// it afresh.
class SettingsFile {
 public:
  // systemLines: the body of the [SYSTEM] section, CRLF line ends added.
  Result<SystemSettings> Read(const std::string& systemLines) {
    const std::string path = folder_ / "mornel_pellix.ini";
    // A [USER] section comes before [SYSTEM], so the reader has to pick its own section out of a
    // file with several.
    WriteBytes(path, "[USER]\r\nConsumer_key=k\r\n[SYSTEM]\r\n" + systemLines + "\r\n");
    // kDefaultApi is the origin the reader falls back to when API_URL is absent or empty.
    return ReadSystemSettings(IniFile(path), kDefaultApi, kRoutes);
  }

 private:
  TempFolder folder_;
};

// Compares field by field, so a failure names the field that differs.
void ExpectSameOrigin(const ApiOrigin& actual, const ApiOrigin& expected) {
  EXPECT_EQ(actual.https, expected.https);
  EXPECT_EQ(actual.host, expected.host);
  EXPECT_EQ(actual.port, expected.port);
}

// ---- Accepted values ------------------------------------------------------------

struct AcceptedCase {
  const char* name;
  std::string lines;
  std::function<void(SystemSettings&)> change;  // what differs from the defaults
};

class AcceptedSettingTest : public testing::TestWithParam<AcceptedCase> {};

// Maps an absent URL to "(none)", so present and absent URLs can be compared as text.
std::string UrlText(const std::optional<AbsoluteUrl>& url) {
  return url ? url->Text() : "(none)";
}

// Builds an expected URL. The path and query are kept apart, and the query is written without its
// '?'.
AbsoluteUrl Url(bool https, std::string host, std::uint16_t port, std::string path,
                std::string query = "") {
  return AbsoluteUrl{ApiOrigin{https, std::move(host), port}, std::move(path), std::move(query)};
}

// Starts from a default SystemSettings with api set to kDefaultApi and applies the case's change.
// Every field is then compared, so a case that sets one key also proves that no other field moved.
TEST_P(AcceptedSettingTest, ReadsTheValueAndKeepsEveryOtherDefault) {
  SettingsFile file;
  const Result<SystemSettings> read = file.Read(GetParam().lines);
  ASSERT_TRUE(read) << read.error();
  SystemSettings expected;
  expected.api = kDefaultApi;
  GetParam().change(expected);

  EXPECT_EQ(read->port, expected.port);
  ExpectSameOrigin(read->api, expected.api);
  EXPECT_EQ(read->apiUrlSet, expected.apiUrlSet);
  EXPECT_EQ(read->caFile, expected.caFile);
  // ASSERT, so the proxy fields below are only read when both optionals hold a value.
  ASSERT_EQ(read->httpProxy.has_value(), expected.httpProxy.has_value());
  if (expected.httpProxy) {
    EXPECT_EQ(read->httpProxy->host, expected.httpProxy->host);
    EXPECT_EQ(read->httpProxy->port, expected.httpProxy->port);
  }
  EXPECT_EQ(read->route, expected.route);
  EXPECT_EQ(read->signatureMethod, expected.signatureMethod);
  EXPECT_EQ(read->realm, expected.realm);
  EXPECT_EQ(read->trace, expected.trace);
  EXPECT_EQ(UrlText(read->requestTokenUrl), UrlText(expected.requestTokenUrl));
  EXPECT_EQ(UrlText(read->authorizeUrl), UrlText(expected.authorizeUrl));
  EXPECT_EQ(UrlText(read->accessTokenUrl), UrlText(expected.accessTokenUrl));
  EXPECT_EQ(UrlText(read->checkUrl), UrlText(expected.checkUrl));
  if (read->checkUrl) {
    // What a request line and the signature take apart.
    EXPECT_EQ(read->checkUrl->BaseUri() + (read->checkUrl->query.empty() ? "" : "?") +
                  read->checkUrl->query,
              read->checkUrl->Text());
  }
}

ApiOrigin Origin(bool https, std::string host, std::uint16_t port) {
  return ApiOrigin{https, std::move(host), port};
}

// Each case gives the [SYSTEM] lines and the change from the defaults. An empty API_URL leaves
// apiUrlSet false. PORT=0 is accepted from the file, although ParsePortNumber and API_URL both
// refuse port 0.
INSTANTIATE_TEST_SUITE_P(
    SystemSection, AcceptedSettingTest,
    testing::Values(
        AcceptedCase{"NothingSet", "", [](SystemSettings&) {}},
        AcceptedCase{"EmptyApiUrlCountsAsAbsent", "API_URL=", [](SystemSettings&) {}},
        AcceptedCase{"Port", "PORT=8080", [](SystemSettings& s) { s.port = 8080; }},
        AcceptedCase{"PortZero", "PORT=0", [](SystemSettings& s) { s.port = 0; }},
        AcceptedCase{"HighestPort", "PORT=65535", [](SystemSettings& s) { s.port = 65535; }},
        AcceptedCase{"HttpApi", "API_URL=http://h",
                     [](SystemSettings& s) {
                       s.apiUrlSet = true;
                       // With no port written, http implies 80.
                       s.api = Origin(false, "h", 80);
                     }},
        AcceptedCase{"HttpsApiWithPort", "API_URL=https://h:8443",
                     [](SystemSettings& s) {
                       s.apiUrlSet = true;
                       // An explicit port overrides the scheme's default of 443.
                       s.api = Origin(true, "h", 8443);
                     }},
        AcceptedCase{"HostLowerCasedTrailingSlash", "API_URL=https://H.Example:443/",
                     [](SystemSettings& s) {
                       s.apiUrlSet = true;
                       // The host is lower-cased, a bare trailing slash is allowed, and the
                       // explicit 443 is kept as the port.
                       s.api = Origin(true, "h.example", 443);
                     }},
        AcceptedCase{"SchemeInUpperCase", "API_URL=HTTP://h:80",
                     [](SystemSettings& s) {
                       s.apiUrlSet = true;
                       // The scheme is matched in any case, so HTTP reads as plain http.
                       s.api = Origin(false, "h", 80);
                     }},
        AcceptedCase{"Ipv6Literal", "API_URL=https://[::1]:8443",
                     [](SystemSettings& s) {
                       s.apiUrlSet = true;
                       // An IPv6 literal keeps its brackets in host. ConnectHost is what strips
                       // them.
                       s.api = Origin(true, "[::1]", 8443);
                     }},
        AcceptedCase{"CaFile", "CA_FILE=/etc/pellix/ca.pem",
                     [](SystemSettings& s) { s.caFile = "/etc/pellix/ca.pem"; }},
        AcceptedCase{"HttpProxy", "HTTP_PROXY=http://p:3128",
                     [](SystemSettings& s) {
                       // The proxy has no scheme field. Only the host and the port, which is
                       // required, are stored.
                       s.httpProxy = HostPort{"p", 3128};
                     }},
        AcceptedCase{"HttpProxyAnyCaseTrailingSlash", "HTTP_PROXY=HTTP://Proxy.Example:8080/",
                     [](SystemSettings& s) {
                       // The proxy host is lower-cased and the trailing slash dropped, just as for
                       // API_URL.
                       s.httpProxy = HostPort{"proxy.example", 8080};
                     }},
        AcceptedCase{"RouteLegacy", "ROUTE=legacy", [](SystemSettings&) {}},
        AcceptedCase{"RouteXV2", "ROUTE=x-v2", [](SystemSettings& s) { s.route = "x-v2"; }},
        AcceptedCase{"RouteXV2UpperCase", "ROUTE=X-V2",
                     [](SystemSettings& s) { s.route = "x-v2"; }},
        AcceptedCase{"RoutePassthroughMixedCase", "ROUTE=PassThrough",
                     [](SystemSettings& s) { s.route = "passthrough"; }},
        AcceptedCase{"HmacSha1LowerCase", "SIGNATURE_METHOD=hmac-sha1", [](SystemSettings&) {}},
        AcceptedCase{"HmacSha256", "SIGNATURE_METHOD=HMAC-SHA256",
                     [](SystemSettings& s) { s.signatureMethod = SignatureMethod::HmacSha256; }},
        AcceptedCase{"PlaintextOverHttps", "API_URL=https://h\r\nSIGNATURE_METHOD=plaintext",
                     [](SystemSettings& s) {
                       // PLAINTEXT is accepted here only because API_URL is https. The refused
                       // cases show that it is turned down over http.
                       s.api = Origin(true, "h", 443);
                       s.apiUrlSet = true;
                       s.signatureMethod = SignatureMethod::Plaintext;
                     }},
        AcceptedCase{"Realm", "REALM=Example API",
                     [](SystemSettings& s) { s.realm = "Example API"; }},
        AcceptedCase{"TraceOn", "TRACE=1", [](SystemSettings& s) { s.trace = true; }},
        AcceptedCase{"TraceOff", "TRACE=0", [](SystemSettings&) {}},
        // The commands' URLs: any host, a path and a query, the default port dropped.
        AcceptedCase{"TokenUrls",
                     "REQUEST_TOKEN_URL=https://Auth.Example:443/oauth/request_token\r\n"
                     "AUTHORIZE_URL=https://www.example.com/services/oauth/authorize?perms=write"
                     "\r\nACCESS_TOKEN_URL=http://h:8080/access",
                     [](SystemSettings& s) {
                       // The host is lower-cased and the default 443 is kept in the port field.
                       // The comment above says the port is dropped from the URL's text.
                       s.requestTokenUrl = Url(true, "auth.example", 443, "/oauth/request_token");
                       // The query is stored apart from the path, without its '?'.
                       s.authorizeUrl = Url(true, "www.example.com", 443,
                                            "/services/oauth/authorize", "perms=write");
                       // A command URL may use http and a port other than API_URL's when the
                       // signature method is not PLAINTEXT.
                       s.accessTokenUrl = Url(false, "h", 8080, "/access");
                     }},
        AcceptedCase{"CheckUrlWithoutPath", "CHECK_URL=https://h?x=1",
                     [](SystemSettings& s) { s.checkUrl = Url(true, "h", 443, "/", "x=1"); }},
        AcceptedCase{
            "CheckUrlWithQuery", "CHECK_URL=http://h/1/me.json?a=b&c",
            [](SystemSettings& s) { s.checkUrl = Url(false, "h", 80, "/1/me.json", "a=b&c"); }},
        // Opening the page sends no secret.
        AcceptedCase{"PlaintextWithAnHttpAuthorizePage",
                     "API_URL=https://h\r\nSIGNATURE_METHOD=PLAINTEXT\r\nAUTHORIZE_URL=http://h/a",
                     [](SystemSettings& s) {
                       s.api = Origin(true, "h", 443);
                       s.apiUrlSet = true;
                       s.signatureMethod = SignatureMethod::Plaintext;
                       // With PLAINTEXT, only the authorize page may use http. An http token URL
                       // is refused further down.
                       s.authorizeUrl = Url(false, "h", 80, "/a");
                     }}),
    test::CaseName());

// ---- Refused values ---------------------------------------------------------------

struct RefusedCase {
  const char* name;
  std::string lines;
  std::string said;  // the error names the key and the value, or the reason
};

class RefusedSettingTest : public testing::TestWithParam<RefusedCase> {};

// The expected text need only occur somewhere in the error, so "said" can be a prefix such as the
// key and value.
TEST_P(RefusedSettingTest, RefusesWithAMessageNamingIt) {
  SettingsFile file;
  const Result<SystemSettings> read = file.Read(GetParam().lines);
  // ASSERT, so error() is only read when the read failed.
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(GetParam().said), std::string::npos) << read.error();
}

// API_URL must be an http or https origin with no path, query or user information, and a port from
// 1 to 65535. HTTP_PROXY must be http with a port and no path. PLAINTEXT is refused whenever the
// API is http, which includes the default api.example on port 80.
INSTANTIATE_TEST_SUITE_P(
    SystemSection, RefusedSettingTest,
    testing::Values(
        RefusedCase{"FtpScheme", "API_URL=ftp://h", "API_URL \"ftp://h\": the scheme"},
        RefusedCase{"ApiPath", "API_URL=https://h/path", "API_URL \"https://h/path\": a path"},
        RefusedCase{"ApiQuery", "API_URL=https://h?q", "API_URL \"https://h?q\": a path, query"},
        RefusedCase{"ApiPortZero", "API_URL=https://h:0", "API_URL \"https://h:0\": the port"},
        RefusedCase{"ApiPortTooHigh", "API_URL=https://h:65536",
                    "API_URL \"https://h:65536\": the port"},
        RefusedCase{"ApiUserInformation", "API_URL=https://user@h",
                    "API_URL \"https://user@h\": user information"},
        RefusedCase{"ApiWithoutScheme", "API_URL=h:80", "API_URL \"h:80\": write it as"},
        RefusedCase{"ApiEmptyHost", "API_URL=https://", "API_URL \"https://\": the host"},
        RefusedCase{"ApiPortWithoutHost", "API_URL=https://:8443", "API_URL \"https://:8443\""},
        RefusedCase{"ProxyWithoutPort", "HTTP_PROXY=http://p", "HTTP_PROXY \"http://p\": the port"},
        RefusedCase{"HttpsProxy", "HTTP_PROXY=https://p:3128", "HTTP_PROXY \"https://p:3128\""},
        RefusedCase{"ProxyPath", "HTTP_PROXY=http://p:3128/x",
                    "HTTP_PROXY \"http://p:3128/x\": a path"},
        RefusedCase{"UnknownRoute", "ROUTE=v2", "ROUTE \"v2\""},
        RefusedCase{"RsaSha1", "SIGNATURE_METHOD=RSA-SHA1", "SIGNATURE_METHOD \"RSA-SHA1\""},
        // RFC 5849 section 3.4.4: the secrets travel as the signature.
        RefusedCase{"PlaintextOverHttp", "API_URL=http://h\r\nSIGNATURE_METHOD=PLAINTEXT",
                    "RFC 5849 section 3.4.4"},
        RefusedCase{"PlaintextOverTheDefaultHttpApi", "SIGNATURE_METHOD=PLAINTEXT",
                    "RFC 5849 section 3.4.4"},
        RefusedCase{"RealmWithAQuote", "REALM=a\"b", "REALM \"a\"b\""},
        RefusedCase{"RealmWithABackslash", "REALM=a\\b", "REALM"},
        RefusedCase{"TraceWord", "TRACE=yes", "TRACE \"yes\""},
        RefusedCase{"TraceTwo", "TRACE=2", "TRACE \"2\""},
        RefusedCase{"PortTooHigh", "PORT=65536", "Port 65536 is out of range"},
        RefusedCase{"NegativePort", "PORT=-1", "Port -1 is out of range"},
        RefusedCase{"TokenUrlFtp", "REQUEST_TOKEN_URL=ftp://h/x",
                    "REQUEST_TOKEN_URL \"ftp://h/x\": write it as"},
        RefusedCase{"TokenUrlFragment", "ACCESS_TOKEN_URL=https://h/x#top",
                    "ACCESS_TOKEN_URL \"https://h/x#top\": a fragment"},
        RefusedCase{"CheckUrlBlank", "CHECK_URL=https://h/a b",
                    "CHECK_URL \"https://h/a b\": a blank"},
        RefusedCase{"CheckUrlNoHost", "CHECK_URL=https:///x", "CHECK_URL \"https:///x\": the host"},
        RefusedCase{"PlaintextWithAnHttpTokenUrl",
                    "API_URL=https://h\r\nSIGNATURE_METHOD=PLAINTEXT\r\n"
                    "ACCESS_TOKEN_URL=http://h/access",
                    "ACCESS_TOKEN_URL \"http://h/access\": SIGNATURE_METHOD PLAINTEXT needs"}),
    test::CaseName());

// ---- The origin's text ----------------------------------------------------------------

struct OriginTextCase {
  const char* name;
  ApiOrigin origin;
  // The host, followed by ":port" only when the port is not the scheme's default.
  std::string authority;
  // The scheme followed by the authority.
  std::string text;
  // The host to open a socket to, with an IPv6 literal's brackets removed.
  std::string connectHost;
};

// This overload takes const char*, so it is the better match for the string literals in
// OriginTextCases below. The calls above it see only the std::string overload.
ApiOrigin Origin(bool https, const char* host, std::uint16_t port) {
  ApiOrigin origin;
  origin.https = https;
  origin.host = host;
  origin.port = port;
  return origin;
}

std::vector<OriginTextCase> OriginTextCases() {
  // For example, https on port 80 keeps ":80", because 80 is http's default and not https's. http
  // on port 443 likewise keeps ":443".
  return {
      {"Http80", Origin(false, "h", 80), "h", "http://h", "h"},
      {"Https443", Origin(true, "h", 443), "h", "https://h", "h"},
      {"HttpOn443", Origin(false, "h", 443), "h:443", "http://h:443", "h"},
      {"HttpsOn80", Origin(true, "h", 80), "h:80", "https://h:80", "h"},
      {"HttpsOn8443", Origin(true, "h", 8443), "h:8443", "https://h:8443", "h"},
      {"Ipv6", Origin(true, "[::1]", 8443), "[::1]:8443", "https://[::1]:8443", "::1"},
      {"Ipv6DefaultPort", Origin(true, "[::1]", 443), "[::1]", "https://[::1]", "::1"},
  };
}

class OriginTextTest : public testing::TestWithParam<OriginTextCase> {};

// The default port is the scheme's: 443 is dropped for https only, 80 for http only.
TEST_P(OriginTextTest, DropsOnlyTheSchemesDefaultPort) {
  const OriginTextCase& c = GetParam();
  EXPECT_EQ(c.origin.Authority(), c.authority);
  EXPECT_EQ(c.origin.Text(), c.text);
  EXPECT_EQ(c.origin.ConnectHost(), c.connectHost);
}

// Instantiated under the prefix ApiOrigin, with the case names taken from the name field.
INSTANTIATE_TEST_SUITE_P(ApiOrigin, OriginTextTest, testing::ValuesIn(OriginTextCases()),
                         test::CaseName());

// ---- What the settings window checks before it writes ---------------------------

TEST(PortNumber, AcceptsDecimalPortsOnly) {
  struct Case {
    const char* text;
    int port;  // 0: refused
  };
  // Leading zeros are accepted ("08080" gives 8080). A sign, a space, a hex prefix, trailing
  // letters, 0, anything above 65535 and a value too long for any integer are all refused.
  const Case cases[] = {{"80", 80},
                        {"1", 1},
                        {"65535", 65535},
                        {"08080", 8080},
                        {"0", 0},
                        {"65536", 0},
                        {"", 0},
                        {"+80", 0},
                        {"-1", 0},
                        {" 80", 0},
                        {"0x50", 0},
                        {"80a", 0},
                        {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    // Puts the input text into every failure message from this iteration.
    SCOPED_TRACE(c.text);
    const Result<std::uint16_t> port = ParsePortNumber(c.text);
    if (c.port == 0) {
      ASSERT_FALSE(port);
      // Every refusal has the same wording, naming the key, the quoted text and the 1 to 65535
      // range.
      EXPECT_EQ(port.error(),
                "PORT \"" + std::string(c.text) + "\": must be a number from 1 to 65535");
    } else {
      ASSERT_TRUE(port) << port.error();
      EXPECT_EQ(*port, c.port);
    }
  }
}

// Qt's PEM reader, which the proxy loads the file with, is the oracle: what
// the check accepts, it reads at least one certificate from.
TEST(CaFile, AcceptsWhatHoldsAPemCertificate) {
  test::TestPki pki;
  // MakeCa writes a CA certificate and its key. Both are read back as raw bytes to build the
  // cases.
  ASSERT_TRUE(pki.MakeCa()) << pki.Errors();
  TempFolder folder;
  const std::optional<std::string> ca = test::ReadBytes(pki.CaFile().toStdString());
  ASSERT_TRUE(ca);
  const std::optional<std::string> key = test::ReadBytes(pki.Path("ca.key").toStdString());
  ASSERT_TRUE(key);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  std::string damaged = *ca;
  // Overwrites the character five places past the end of the BEGIN marker with '!', which lands in
  // the Base64 body.
  damaged.replace(damaged.find(begin) + begin.size() + 4, 1, "!");

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    const char* error;                 // nullptr: accepted
  };
  // Accepted files include text around the certificate, a key before it, and two certificates. A
  // key alone, an empty file, a file cut in half and one with a damaged body are refused. The
  // missing case writes no file.
  const Case cases[] = {
      {"the CA", *ca, nullptr},
      {"text around it", "issued by the test\n" + *ca + "\ntrailer\n", nullptr},
      {"a key before it", *key + *ca, nullptr},
      {"two", *ca + *ca, nullptr},
      {"a key alone", *key, "holds no PEM certificate"},
      {"empty", "", "holds no PEM certificate"},
      {"begin without end", ca->substr(0, ca->size() / 2), "holds no PEM certificate"},
      {"a character outside Base64", damaged, "holds no PEM certificate"},
      {"missing", std::nullopt, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file named after it, so no case sees an earlier case's bytes.
    const std::string path = folder / (std::string(c.name) + ".pem");
    if (c.bytes) WriteBytes(path, *c.bytes);
    const Status checked = CheckCaFile(path);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // The error is the key, the quoted path, then the case's reason.
      EXPECT_EQ(checked.error(), "CA_FILE \"" + path + "\": " + c.error);
    }
    // Wherever a file exists, CheckCaFile's verdict must match whether Qt reads at least one PEM
    // certificate from it.
    if (c.bytes) {
      EXPECT_EQ(bool(checked),
                !QSslCertificate::fromPath(QString::fromStdString(path), QSsl::Pem).isEmpty());
    }
  }
  // The folder itself is passed as the path, so a directory is refused as not a regular file.
  EXPECT_EQ(CheckCaFile(folder.path().string()).error(),
            "CA_FILE \"" + folder.path().string() + "\": is not a regular file");
}

}  // namespace
}  // namespace pellix
