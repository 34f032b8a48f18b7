#include "settingtool/ConnectionSettings.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "common/AsciiText.h"
#include "common/ListenAddresses.h"
#include "common/SettingsKeys.h"
#include "settingtool/SettingsWrite.h"

namespace pellix::setting {

namespace {

constexpr std::string_view kSystemSection = "SYSTEM";
constexpr std::string_view kDefaultPort = "80";
// The build's API host: where requests go when API_URL is absent.
constexpr std::string_view kOriginalApiHost = PELLIX_API_HOST;

std::string Trimmed(std::string_view text) {
  return std::string(TrimAsciiWhitespace(text));
}

// A name of names in any letter case, as the list writes it; nullopt when none.
std::optional<std::string> Known(std::string_view text, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (EqualsIgnoringAsciiCase(text, name)) return std::string(name);
  }
  return std::nullopt;
}

// The keys the panel stands for, each nullopt where the key's default holds.
struct SystemKeys {
  std::optional<std::string> port, apiUrl, route, signatureMethod, caFile, httpProxy, listen;
};

std::optional<std::string> UnlessEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

SystemKeys KeysOf(const Connection& panel) {
  SystemKeys keys;
  std::string port = Trimmed(panel.port);
  if (port != kDefaultPort) keys.port = std::move(port);
  const Connection fields = WithPresetFields(panel);
  keys.apiUrl = UnlessEmpty(Trimmed(fields.apiUrl));
  std::string route = Trimmed(fields.route);
  if (!EqualsIgnoringAsciiCase(route, kDefaultRoute)) keys.route = UnlessEmpty(std::move(route));
  std::string method = Trimmed(fields.signatureMethod);
  if (!EqualsIgnoringAsciiCase(method, kSignatureMethodNames[0])) {
    keys.signatureMethod = UnlessEmpty(std::move(method));
  }
  keys.caFile = UnlessEmpty(Trimmed(panel.caFile));
  keys.httpProxy = UnlessEmpty(Trimmed(panel.httpProxy));
  switch (panel.listen) {
    case ListenChoice::ThisComputer:
      keys.listen = std::string(kLoopbackListen);
      break;
    case ListenChoice::LocalNetwork:
      break;  // no key: every address, as the proxy always listened
    case ListenChoice::AsFile:
      keys.listen = UnlessEmpty(Trimmed(panel.listenValue));
      break;
  }
  return keys;
}

// A parser's refusal, `KEY "value": why`, with the field's label in place of
// the key: the error box names what the user sees.
Error Relabeled(std::string error, std::string_view key, std::string_view label) {
  const std::string prefix = std::string(key) + " ";
  if (error.starts_with(prefix)) error.replace(0, key.size(), FieldName(label));
  return Error{std::move(error)};
}

template <typename T>
Status Checked(const Result<T>& parsed, std::string_view key, std::string_view label) {
  if (parsed) return {};
  return Relabeled(parsed.error(), key, label);
}

}  // namespace

std::string ApiChoiceName(ApiChoice choice) {
  switch (choice) {
    case ApiChoice::XApiV2:
      return "X API v2";
    case ApiChoice::Original:
      return "Original (http://" + std::string(kOriginalApiHost) + ")";
    case ApiChoice::Other:
      return "Other";
  }
  return "Other";  // not reached: every enumerator is handled above
}

std::string ListenChoiceName(ListenChoice choice, std::string_view fileValue) {
  switch (choice) {
    case ListenChoice::ThisComputer:
      return "this computer only";
    case ListenChoice::LocalNetwork:
      return "the local network";
    case ListenChoice::AsFile:
      return "as the file says: " + std::string(fileValue);
  }
  return "as the file says: " + std::string(fileValue);  // not reached
}

bool NewSettingsFile(const std::string& path) {
  std::error_code error;
  return !std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

Connection ForNewFile(Connection connection) {
  connection.listen = ListenChoice::ThisComputer;
  return connection;
}

Connection WithPresetFields(Connection connection) {
  switch (connection.api) {
    case ApiChoice::XApiV2:
      connection.apiUrl = kXApiUrl;
      connection.route = "x-v2";
      connection.signatureMethod = kSignatureMethodNames[0];
      break;
    case ApiChoice::Original:
      connection.apiUrl.clear();
      connection.route = kDefaultRoute;
      connection.signatureMethod = kSignatureMethodNames[0];
      break;
    case ApiChoice::Other:
      break;
  }
  return connection;
}

Connection ReadConnection(const IniFile& settings) {
  Connection panel;
  // The number the proxy reads, "0x1F90" included; a text it could not read
  // as a number is shown as it stands.
  const std::string port = settings.ReadString(kSystemSection, kPortKey, "");
  if (!port.empty()) {
    const std::int32_t number = settings.ReadInteger(kSystemSection, kPortKey, -1);
    panel.port = number >= 0 ? std::to_string(number) : port;
  }
  panel.apiUrl = settings.ReadString(kSystemSection, kApiUrlKey, "");
  const std::string route = settings.ReadString(kSystemSection, kRouteKey, "");
  if (!route.empty()) panel.route = Known(route, kRouteNames).value_or(route);
  const std::string method = settings.ReadString(kSystemSection, kSignatureMethodKey, "");
  if (!method.empty())
    panel.signatureMethod = Known(method, kSignatureMethodNames).value_or(method);
  panel.caFile = settings.ReadString(kSystemSection, kCaFileKey, "");
  panel.httpProxy = settings.ReadString(kSystemSection, kHttpProxyKey, "");
  // An empty LISTEN reads as none, as the proxy reads it; any other value
  // than the loopback pair is kept as the file says it, even one the proxy
  // would refuse: the panel never rewrites what the user did not change.
  panel.listenValue = settings.ReadString(kSystemSection, kListenKey, "");
  if (!panel.listenValue.empty()) {
    panel.listen =
        IsLoopbackListen(panel.listenValue) ? ListenChoice::ThisComputer : ListenChoice::AsFile;
  }

  // The first preset whose keys mean the same as the file's.
  panel.api = ApiChoice::Other;
  for (ApiChoice preset : {ApiChoice::XApiV2, ApiChoice::Original}) {
    Connection candidate = panel;
    candidate.api = preset;
    candidate = WithPresetFields(candidate);
    const Result<ApiOrigin> fileApi = ParseApiUrl(panel.apiUrl);
    const Result<ApiOrigin> presetApi = ParseApiUrl(candidate.apiUrl);
    const bool sameApi = panel.apiUrl.empty() || candidate.apiUrl.empty()
                             ? panel.apiUrl.empty() && candidate.apiUrl.empty()
                             : fileApi && presetApi && fileApi->Text() == presetApi->Text();
    if (sameApi && panel.route == candidate.route &&
        panel.signatureMethod == candidate.signatureMethod) {
      panel.api = preset;
      break;
    }
  }
  return panel;
}

bool PrivilegedPort(std::string_view port) {
  const Result<std::uint16_t> number = ParsePortNumber(TrimAsciiWhitespace(port));
  return number && *number < 1024;
}

Result<std::vector<SystemChange>> ConnectionChanges(const Connection& before,
                                                    const Connection& after) {
  const SystemKeys was = KeysOf(before);
  const SystemKeys now = KeysOf(after);
  std::vector<SystemChange> changes;

  // The same parsers the proxy reads the file with at its start.
  struct Key {
    std::string_view key;
    std::string_view label;
    std::optional<std::string> SystemKeys::*value;
  };
  const Key keys[] = {
      {kPortKey, kPortLabel, &SystemKeys::port},
      {kApiUrlKey, kApiUrlLabel, &SystemKeys::apiUrl},
      {kRouteKey, kRouteLabel, &SystemKeys::route},
      {kSignatureMethodKey, kSignatureLabel, &SystemKeys::signatureMethod},
      {kCaFileKey, kCaFileLabel, &SystemKeys::caFile},
      {kHttpProxyKey, kHttpProxyLabel, &SystemKeys::httpProxy},
      {kListenKey, kListenLabel, &SystemKeys::listen},
  };
  for (const Key& key : keys) {
    const std::optional<std::string>& value = now.*key.value;
    if (value == was.*key.value) continue;
    SystemChange change{key.key, value};
    if (value) {
      if (const Status valid = IniFile::CheckValue(*value); !valid) {
        return Error{FieldName(key.label) + " " + valid.error()};
      }
      Status checked;
      if (key.key == kPortKey) {
        checked = Checked(ParsePortNumber(*value), key.key, key.label);
      } else if (key.key == kApiUrlKey) {
        checked = Checked(ParseApiUrl(*value), key.key, key.label);
      } else if (key.key == kRouteKey) {
        const Result<std::string> route = ParseRoute(*value, kRouteNames);
        checked = Checked(route, key.key, key.label);
        if (route) change.value = *route;
      } else if (key.key == kSignatureMethodKey) {
        const Result<SignatureMethod> method = ParseSignatureMethod(*value);
        checked = Checked(method, key.key, key.label);
        if (method) change.value = std::string(SignatureMethodName(*method));
      } else if (key.key == kCaFileKey) {
        checked = CheckCaFile(*value);
        if (!checked) checked = Relabeled(checked.error(), key.key, key.label);
      } else if (key.key == kHttpProxyKey) {
        checked = Checked(ParseHttpProxy(*value), key.key, key.label);
      } else if (key.key == kListenKey) {
        checked = Checked(ParseListenValue(*value), key.key, key.label);
      }
      if (!checked) return Error{checked.error()};
    }
    changes.push_back(std::move(change));
  }

  // PLAINTEXT sends the secrets as the signature (RFC 5849 section 3.4.4):
  // the proxy refuses it without TLS, so the window does too.
  if (now.signatureMethod != was.signatureMethod || now.apiUrl != was.apiUrl) {
    const bool plaintext =
        now.signatureMethod && EqualsIgnoringAsciiCase(*now.signatureMethod, "PLAINTEXT");
    const Result<ApiOrigin> api = ParseApiUrl(now.apiUrl.value_or(""));
    if (plaintext && !(api && api->https)) {
      return Error{FieldName(kSignatureLabel) +
                   " PLAINTEXT sends the secrets as the signature, so it needs an https:// " +
                   FieldName(kApiUrlLabel)};
    }
  }
  return changes;
}

}  // namespace pellix::setting
