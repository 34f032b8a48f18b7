#include "proxy/engine/EngineConfig.h"

#include <QByteArray>
#include <utility>

#include "common/RegularFile.h"

namespace pellix::proxy {

Result<QList<QSslCertificate>> LoadCaCertificates(const std::string& path) {
  // Never a FIFO or a device: opening one could hold the start for good.
  const Result<std::string> content = ReadRegularFile(path);
  if (!content) return Error{"CA_FILE \"" + path + "\": cannot be read (" + content.error() + ")"};
  QList<QSslCertificate> certificates = QSslCertificate::fromData(
      QByteArray(content->data(), static_cast<qsizetype>(content->size())), QSsl::Pem);
  if (certificates.isEmpty()) {
    return Error{"CA_FILE \"" + path + "\": holds no PEM certificate"};
  }
  return certificates;
}

Result<EngineConfig> EngineConfigFromSettings(const ProxySettings& settings) {
  EngineConfig config;
  if (!settings.system.caFile.empty()) {
    Result<QList<QSslCertificate>> authorities = LoadCaCertificates(settings.system.caFile);
    if (!authorities) return Error{authorities.error()};
    config.extraCaCertificates = std::move(authorities.value());
  }
  config.ConsumerKey = settings.keys.ConsumerKey;
  config.ConsumerSecret = settings.keys.ConsumerSecret;
  config.AccessToken = settings.keys.AccessToken;
  config.AccessTokenSecret = settings.keys.AccessTokenSecret;
  config.IdPassDigest = settings.IdPassDigest;
  config.accounts = settings.accounts;
  config.api = settings.system.api;
  config.keepAlive = settings.system.apiUrlSet;
  config.httpProxy = settings.system.httpProxy;
  // ReadSystemSettings took only the registry's names.
  if (const Route* route = FindRoute(settings.system.route)) config.route = route;
  config.signatureMethod = settings.system.signatureMethod;
  config.realm = settings.system.realm;
  config.trace = settings.system.trace;
  config.allow = settings.access.allow;
  return config;
}

SettingsReading ReadSettings(const SettingsSource& source,
                             const std::optional<OAuthKeys>& keptKeys) {
  SettingsReading reading;
  SettingsFileRead read = ReadSettingsFile(source.path, source.read);
  reading.file = std::move(read.check);
  if (reading.file.state == SettingsFileState::Unreadable) {
    // A file that is there but cannot be read would run on the defaults,
    // refusing every post for no reason it could name.
    reading.error = "settings file " + reading.file.text;
    return reading;
  }
  // A missing file is a first run: the defaults, as an empty file gives them.
  const IniFile settings = read.file ? std::move(*read.file) : IniFile::Snapshot(source.path, {});
  if (read.file) reading.mistakes = LintSettings(settings);
  Result<ProxySettings> parsed = ReadProxySettings(
      settings, keptKeys ? *keptKeys : ReadOAuthKeys(settings), source.defaultApi);
  if (!parsed) {
    reading.error = parsed.error();
    return reading;
  }
  Result<EngineConfig> config = EngineConfigFromSettings(parsed.value());
  if (!config) {
    reading.error = config.error();
    return reading;
  }
  reading.settings = std::move(parsed.value());
  reading.config = std::move(config.value());
  return reading;
}

}  // namespace pellix::proxy
