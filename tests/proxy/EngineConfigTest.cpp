// The extra CA file the engine trusts beside the system's store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <string>

#include "proxy/engine/EngineConfig.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

using test::TempFolder;
using test::WriteBytes;

// ---- CA_FILE ------------------------------------------------------------------------

// A self-signed test CA (EC P-256); only its parsing matters here.
const char kCaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmjCCAUGgAwIBAgIUVqVGBk7DPJKOOqSywTL9h/XXn/AwCgYIKoZIzj0EAwIw\n"
    "IjEgMB4GA1UEAwwXUGVsbGl4IHNldHRpbmdzIHRlc3QgQ0EwIBcNMjYxMjE3MDY0\n"
    "MzIyWhgPMjEyNjExMjMwNjQzMjJaMCIxIDAeBgNVBAMMF1BlbGxpeCBzZXR0aW5n\n"
    "cyB0ZXN0IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIFvwi7cAaLwhf9bW\n"
    "+EKzc5zxkIKIZXOAImQGV22ZvR2FScTpvWb1J6Z3dTRsTfzbBrStQK8FfkLy+sQP\n"
    "BZOEcqNTMFEwHQYDVR0OBBYEFHoHF6CmCspjLVVFnBqVlENn/H8WMB8GA1UdIwQY\n"
    "MBaAFHoHF6CmCspjLVVFnBqVlENn/H8WMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI\n"
    "zj0EAwIDRwAwRAIgCWoXtoP81ehyVRp9ELVgto0I3hLJmnCoonKgbnkBMdgCIGeM\n"
    "dYk2TveUm1ZmcNKgbRNdwQLQeMZcyon8M79x8d/t\n"
    "-----END CERTIFICATE-----\n";

// Strips the PEM armour from the test CA by dropping the BEGIN line and cutting at the END marker,
// then base64-decodes what is left. The result is the same certificate as binary DER, so a file
// that holds a real certificate but not as PEM can be tested.
std::string DerOfTestCa() {
  QByteArray body(kCaPem);
  body = body.mid(body.indexOf('\n') + 1);
  body.truncate(body.indexOf("-----END"));
  return QByteArray::fromBase64(body).toStdString();
}

// Only part of the error is matched, so the error may add a reason after "cannot be read", but it
// must quote the path it was given.
TEST(LoadCaCertificatesTest, MissingFileIsAnErrorNamingIt) {
  TempFolder folder;
  const std::string path = folder / "absent.pem";
  const Result<QList<QSslCertificate>> loaded = LoadCaCertificates(path);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("CA_FILE \"" + path + "\": cannot be read"), std::string::npos)
      << loaded.error();
}

// Opening a FIFO for reading would wait for a writer that never comes.
TEST(LoadCaCertificatesTest, AnythingButARegularFileIsRefusedAtOnce) {
  // Both a FIFO and the folder itself are tried, and each must give exactly this message, reason
  // included, not just contain it.
  TempFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string fifo = folder / "ca.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, folder.path().string()}) {
    const Result<QList<QSslCertificate>> loaded = LoadCaCertificates(path);
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error(), "CA_FILE \"" + path + "\": cannot be read (it is not a file)");
  }
}

// Each case rewrites the same ca.pem, and SCOPED_TRACE names the case that fails. The broken PEM
// keeps both markers around text that is not base64, and the DER case holds a valid certificate
// without armour; all must give the same "holds no PEM certificate" error.
TEST(LoadCaCertificatesTest, FileWithoutAPemCertificateIsAnError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "not a certificate\n"},
      {"broken PEM", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"},
      {"DER, not PEM", DerOfTestCa()},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / "ca.pem";
    WriteBytes(path, c.bytes);
    const Result<QList<QSslCertificate>> loaded = LoadCaCertificates(path);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("holds no PEM certificate"), std::string::npos) << loaded.error();
  }
}

// The file is written with one and then two copies of the same certificate. The count must equal
// the number of copies, so identical certificates are not merged, and the first one's common name
// shows that it was parsed.
TEST(LoadCaCertificatesTest, ReadsEveryCertificateOfAPemFile) {
  TempFolder folder;
  const std::string path = folder / "ca.pem";
  for (int copies : {1, 2}) {
    SCOPED_TRACE(copies);
    std::string pem;
    for (int i = 0; i < copies; ++i) pem += kCaPem;
    WriteBytes(path, pem);
    const Result<QList<QSslCertificate>> loaded = LoadCaCertificates(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), copies);
    EXPECT_EQ(loaded->front().subjectInfo(QSslCertificate::CommonName),
              QStringList{"Pellix settings test CA"});
  }
}

}  // namespace
}  // namespace pellix::proxy
