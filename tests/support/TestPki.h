#pragma once
// A test CA made for the run with the openssl command, and server
// certificates it signed. EC keys: made in a blink, which RSA keys are not.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <string>

#include "tests/support/TempFolder.h"

namespace pellix::test {

class TestPki {
 public:
  // The CA; false, with Errors() saying why, when openssl failed.
  bool MakeCa();
  // A server certificate the CA signs, name.pem with its key name.key, for
  // the subjectAltName given, e.g. "DNS:localhost,IP:127.0.0.1".
  bool MakeServer(const QString& name, const QString& subjectAltName);

  // Empty while every file was made.
  const std::string& Errors() const { return errors_; }
  QString Path(const QString& fileName) const { return folder_.FilePath(fileName); }
  QString CaFile() const { return Path(QStringLiteral("ca.pem")); }
  QList<QSslCertificate> Ca() const;

  // What a TLS server in the test presents: the certificate made by MakeServer(name, ...).
  QSslConfiguration ServerConfig(const QString& name) const;
  // The options of scripts/fake_api_server.py for HTTPS with that certificate.
  QStringList ServerArguments(const QString& name) const;

 private:
  bool OpenSsl(const QStringList& arguments);
  bool Fail(const std::string& what);

  TempFolder folder_;
  std::string errors_;
};

}  // namespace pellix::test
