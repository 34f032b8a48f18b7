#pragma once
// The connection panel's values: the [SYSTEM] keys the proxy needs today
// (PORT, API_URL, ROUTE, SIGNATURE_METHOD, CA_FILE, HTTP_PROXY, LISTEN), read
// as a preset or as "Other", and the keys a change of them writes. Plain C++, for
// the window and the text mode alike.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"
#include "common/Result.h"
#include "common/SystemSettings.h"

namespace pellix::setting {

// A key of [SYSTEM] to set, or to remove when value is empty: the key's
// default then holds.
struct SystemChange {
  std::string_view key;
  std::optional<std::string> value;
};

enum class ApiChoice { XApiV2, Original, Other };

// Who may connect, as LISTEN says it: the two loopback addresses, no key (every
// address), or other addresses: the file's, kept as they stand, or those of a
// KEY=VALUE line.
enum class ListenChoice { ThisComputer, LocalNetwork, AsFile };

// The panel's labels, as the window shows them and the text mode asks.
inline constexpr std::string_view kPortLabel = "Port:";
inline constexpr std::string_view kApiLabel = "API:";
inline constexpr std::string_view kApiUrlLabel = "API URL:";
inline constexpr std::string_view kRouteLabel = "Route:";
inline constexpr std::string_view kSignatureLabel = "Signature method:";
inline constexpr std::string_view kCaFileLabel = "CA file:";
inline constexpr std::string_view kHttpProxyLabel = "HTTP proxy:";
inline constexpr std::string_view kListenLabel = "Who may connect:";
inline constexpr std::string_view kSettingsFileLabel = "Settings file:";
// Above the panel, in UTF-8: the one button writes it with the values above.
inline constexpr std::string_view kConnectionTitle =
    "Connection ([SYSTEM]): written with the values above by パラメータ生成";
// Beside the port when it is below 1024.
inline constexpr std::string_view kPrivilegedPortNote =
    "below 1024: needs root or CAP_NET_BIND_SERVICE";
// What a normal user does about it.
inline constexpr std::string_view kPortFix =
    "set PORT above 1023 (pellixsetting, or PORT=8080 in [SYSTEM])";

inline constexpr std::array<ApiChoice, 3> kApiChoices = {ApiChoice::XApiV2, ApiChoice::Original,
                                                         ApiChoice::Other};
// "X API v2", "Original (http://api.twitter.com)" with the build's API host,
// "Other".
std::string ApiChoiceName(ApiChoice choice);
// The two choices the window and the terminal offer; AsFile is offered only
// when the file holds it.
inline constexpr std::array<ListenChoice, 2> kListenChoices = {ListenChoice::ThisComputer,
                                                               ListenChoice::LocalNetwork};
// "this computer only", "the local network", "as the file says: <value>".
std::string ListenChoiceName(ListenChoice choice, std::string_view fileValue);
inline constexpr std::array<std::string_view, 3> kSignatureMethodNames = {
    "HMAC-SHA1", "HMAC-SHA256", "PLAINTEXT"};

// The panel as its controls hold it. apiUrl, route and signatureMethod are
// what "Other" uses; a preset ignores them.
struct Connection {
  std::string port = "80";
  ApiChoice api = ApiChoice::Original;
  std::string apiUrl;
  std::string route{kRouteNames[0]};
  std::string signatureMethod{kSignatureMethodNames[0]};
  std::string caFile;
  std::string httpProxy;
  ListenChoice listen = ListenChoice::LocalNetwork;
  std::string listenValue;  // the addresses AsFile writes, as written
};

// What the file holds, as the panel opens on it: the preset it matches, or
// "Other" with its values. A value the proxy would refuse is shown as it is.
Connection ReadConnection(const IniFile& settings);

// Whether no settings file is there yet: the panel then starts on "this
// computer only", where a file without LISTEN means the local network.
bool NewSettingsFile(const std::string& path);
// The panel a new file starts on, from what an empty file reads as.
Connection ForNewFile(Connection connection);

// The values the preset stands for, in the fields "Other" shows.
Connection WithPresetFields(Connection connection);

// Whether the panel's port needs privileges to listen on.
bool PrivilegedPort(std::string_view port);

// The [SYSTEM] keys whose meaning differs between the panel as it opened
// (before) and as it is (after), each new value checked by the proxy's own
// parsers: an error names the field's label and the reason. A value that
// means the key's default removes the key.
Result<std::vector<SystemChange>> ConnectionChanges(const Connection& before,
                                                    const Connection& after);

}  // namespace pellix::setting
