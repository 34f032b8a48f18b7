#pragma once
// What the engine is started with, and how the settings file becomes it.

#include <QList>
#include <QSslCertificate>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/RegularFile.h"
#include "common/Result.h"
#include "common/SettingsLint.h"
#include "common/SystemSettings.h"
#include "oauth/Clock.h"
#include "oauth/Signing.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/engine/TimeSource.h"
#include "proxy/routes/Routes.h"
#include "proxy/rules/ClientPolicy.h"

namespace pellix::proxy {

// Every wait and every count that bounds what a client or a server can hold.
struct EngineLimits {
  // From the start of a forward until the API link can carry the request:
  // TCP connect, the proxy's CONNECT, and the TLS handshake.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // After the request is sent, the longest silence of the API server.
  std::chrono::milliseconds replyIdle{std::chrono::seconds(60)};
  // A client in the middle of a request: the longest silence, and the
  // longest time for the whole request.
  std::chrono::milliseconds clientIdle{std::chrono::seconds(60)};
  std::chrono::milliseconds clientRequest{std::chrono::minutes(5)};
  // A client that takes no byte of a reply waiting for it for this long is
  // closed, as nginx's send_timeout does: a relay paused for it ends, and its
  // upstream connection with it.
  std::chrono::milliseconds clientSend{std::chrono::seconds(60)};
  // Local connections at once. Until its credential has passed, a request is
  // read no further than its header block and holds at most
  // kMaxHeldBeforeCredential (32 KiB, proxy/rules/Intake.h); a refused body is
  // dropped as it is read. So connections without a credential hold at most
  // maxClients x 32 KiB = 32 MiB of request text by default, whatever they send.
  std::size_t maxClients = 1024;
  int listenBacklog = 1024;
  // Kept-alive upstream connections: at most this many wait idle, each for
  // at most this long. A server closes an idle connection after its own
  // keep-alive timeout (Apache httpd's and Node.js's default is 5 s,
  // gunicorn's 2 s, nginx's 75 s, many load balancers' 60 s). The idle time
  // stays well below the common ones (half of the shortest), so that ours is
  // closed first: a post sent just as the server closes (the race of RFC 9112
  // section 9.3.1) cannot be sent again, since the server may have acted on
  // it, and its client gets a 502. An idle connection costs a descriptor and
  // a few kilobytes; 16 lets a burst of clients at once find a connection on
  // their next posts.
  std::size_t maxIdleUpstream = 16;
  std::chrono::milliseconds upstreamIdle{std::chrono::seconds(1)};
};

struct EngineConfig {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AccessToken;
  std::string AccessTokenSecret;
  std::string IdPassDigest;
  // The accounts of their own beside section USER's, chosen by the credential.
  std::vector<Account> accounts;
  ApiOrigin api;  // where requests go and what they are signed for
  // Upstream connections are kept alive and reused (API_URL is set); else
  // each request gets a fresh connection, its bytes as the client sent them.
  bool keepAlive = false;
  std::optional<HostPort> httpProxy;
  QList<QSslCertificate> extraCaCertificates;  // trusted beside the system's
  const Route* route = &DefaultRoute();
  SignatureMethod signatureMethod = SignatureMethod::HmacSha1;
  std::string realm;
  bool trace = false;
  AllowList allow = DefaultAllowList();                 // the clients answered; others get 403
  std::string sendLogPath;                              // the last request sent upstream
  Clock clock = SystemClockReading;                     // the signer's timestamp
  std::int32_t nonceCounterStart = kNonceCounterStart;  // the signer's first counter
  TimeSource* time = &RealTime();                       // the engine's deadlines
  EngineLimits limits;
};

// The certificates of a PEM file; an error when it is missing or holds none.
Result<QList<QSslCertificate>> LoadCaCertificates(const std::string& path);

// The engine's configuration from what the settings file holds: the CA file
// loaded, the route looked up. sendLogPath, clock and limits are left as they
// are for the caller to set.
Result<EngineConfig> EngineConfigFromSettings(const ProxySettings& settings);

// Where the settings come from.
struct SettingsSource {
  std::string path;      // the INI file with sections USER and SYSTEM
  ApiOrigin defaultApi;  // where API_URL is absent: ApiHost in production
  FileReader read = &ReadRegularFile;
};

// One reading of the settings file and everything made of it: the file is
// opened and read once, and the mistakes, the settings and the engine's
// configuration all come from those bytes, so a file replaced meanwhile
// gives the old settings or the new ones, never a mix.
struct SettingsReading {
  SettingsFileCheck file;
  std::vector<std::string> mistakes;  // one line each, in the file's order
  // Why the settings cannot be used; empty when they can. A missing file is
  // no error here: it reads as the defaults, and file says so.
  std::string error;
  ProxySettings settings;
  EngineConfig config;  // sendLogPath, clock, time and limits left as they are
};

// Reads source once. keptKeys, when given, stand for the OAuth values of
// section USER (the proxy's window keeps the first ones it read).
SettingsReading ReadSettings(const SettingsSource& source,
                             const std::optional<OAuthKeys>& keptKeys = std::nullopt);

}  // namespace pellix::proxy
