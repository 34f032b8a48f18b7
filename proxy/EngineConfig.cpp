/*
 * Builds the engine's configuration from parsed proxy settings. An optional PEM file of extra
 * certificate authorities is loaded first, and any failure there returns an Error naming the file.
 * Otherwise the keys, the system options and the access list are copied across.
 */
#include "proxy/EngineConfig.h"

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
  // A file that reads but yields no PEM certificate is refused, rather than passing on an empty
  // list of extra authorities.
  if (certificates.isEmpty()) {
    return Error{"CA_FILE \"" + path + "\": holds no PEM certificate"};
  }
  return certificates;
}

Result<EngineConfig> EngineConfigFromSettings(const ProxySettings& settings) {
  EngineConfig config;
  // An empty CA_FILE means no extra authorities, so extraCaCertificates keeps its default.
  if (!settings.system.caFile.empty()) {
    Result<QList<QSslCertificate>> authorities = LoadCaCertificates(settings.system.caFile);
    // The message already names the file and is passed on unchanged.
    if (!authorities) return Error{authorities.error()};
    config.extraCaCertificates = std::move(authorities.value());
  }
  config.ConsumerKey = settings.keys.ConsumerKey;
  config.ConsumerSecret = settings.keys.ConsumerSecret;
  config.AccessToken = settings.keys.AccessToken;
  config.AccessTokenSecret = settings.keys.AccessTokenSecret;
  config.IdPassDigest = settings.IdPassDigest;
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

}  // namespace pellix::proxy
