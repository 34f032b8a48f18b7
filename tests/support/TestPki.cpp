/*
 * Builds a throwaway PKI by running the openssl command in the run's temporary folder. MakeCa
 * writes ca.key and ca.pem; MakeServer then writes name.ext, makes a key and request, and has that
 * CA sign them. MakeCa must therefore run first. Failures add to the shared error text, and the
 * other methods only read these files back.
 */
#include "tests/support/TestPki.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>

namespace pellix::test {

namespace {

// Unencrypted P-256 key (-nodes), so the key files load without a passphrase.
const QStringList kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

bool TestPki::MakeCa() {
  if (!folder_.Valid()) return Fail("no temporary folder");
  // -x509 self-signs; CA:TRUE and keyCertSign let it sign the server certificates.
  return OpenSsl(QStringList{"req", "-x509"} + kEcKey +
                 QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                             "/CN=OAuth Pellix test CA", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestPki::MakeServer(const QString& name, const QString& subjectAltName) {
  QFile extensions(Path(name + ".ext"));
  if (!extensions.open(QIODevice::WriteOnly)) {
    return Fail("cannot write " + name.toStdString() + ".ext");
  }
  extensions.write("subjectAltName=" + subjectAltName.toLatin1() +
                   "\nextendedKeyUsage=serverAuth\n");
  extensions.close();
  // Signing runs only if the key and request were made; -CAcreateserial also leaves a serial file
  // in the folder.
  return OpenSsl(QStringList{"req", "-new"} + kEcKey +
                 QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj",
                             "/CN=" + name}) &&
         OpenSsl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile",
                  name + ".ext"});
}

QList<QSslCertificate> TestPki::Ca() const {
  return QSslCertificate::fromPath(CaFile());
}

QSslConfiguration TestPki::ServerConfig(const QString& name) const {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // value(0) yields a null certificate when name.pem is missing or unreadable.
  tls.setLocalCertificate(QSslCertificate::fromPath(Path(name + ".pem")).value(0));
  QFile key(Path(name + ".key"));
  // An unreadable key leaves the configuration keyless, with nothing added to Errors().
  if (key.open(QIODevice::ReadOnly)) tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
  // The server asks clients for no certificate.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  return tls;
}

QStringList TestPki::ServerArguments(const QString& name) const {
  return {"--tls-cert", Path(name + ".pem"), "--tls-key", Path(name + ".key")};
}

bool TestPki::OpenSsl(const QStringList& arguments) {
  QProcess openssl;
  openssl.setWorkingDirectory(folder_.Path());
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral(OPENSSL_PROGRAM), arguments);
  // Merged channels put openssl's error output into the failure text.
  if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
      openssl.exitCode() != 0) {
    return Fail("openssl " + arguments.join(' ').toStdString() + ": " +
                openssl.readAll().toStdString());
  }
  return true;
}

// Always false, so callers can return Fail(...) directly.
bool TestPki::Fail(const std::string& what) {
  errors_ += what + "\n";
  return false;
}

}  // namespace pellix::test
