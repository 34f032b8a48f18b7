#pragma once
// A fixture for the end-to-end tests of the routes: one fake API server, any
// number of proxy windows in front of it (each on a settings file of its own),
// and a test CA with a certificate for localhost, made with the openssl command.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/window/Pellixunit1.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/Joined.h"
#include "tests/support/Programs.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestPki.h"

namespace pellix::e2e {

// What the end-to-end tests take from the support library.
using test::BodyOf;
using test::CurlResult;
using test::CurlTransferOptions;
using test::FakeApiServerProcess;
using test::HeaderField;
using test::HeadOf;
using test::LocalReplyBytes;
using test::LocalUrl;
using test::ProcessResult;
using test::RunCurl;
using test::RunCurlWith;
using test::RunProgram;
using test::TempFolder;
using test::TestPki;
using test::WaitUntil;

inline const QString kAccount = QStringLiteral("account");
inline const QString kPassword = QStringLiteral("password");

// The section the fake server reads its keys from; ID_Pass is the digest of
// kAccount:kPassword.
inline QByteArray UserSection() {
  const std::string digest = Md5Hex(Base64Text((kAccount + ":" + kPassword).toStdString()).c_str());
  return "[USER]\r\nConsumer_key=e2e-consumer\r\nConsumer_secret=e2e-consumer-secret\r\n"
         "Access_Token=e2e-token\r\nAccess_Token_Secret=e2e-token-secret\r\nID_Pass=" +
         QByteArray::fromStdString(digest) + "\r\n";
}

class RigTest : public ::testing::Test {
 protected:
  // A CA and a server certificate signed by it for localhost and 127.0.0.1,
  // made once for the whole run, on first use.
  static const TestPki& Certificates() {
    static TestPki pki;
    static const bool made =
        pki.MakeCa() && pki.MakeServer(QStringLiteral("server"), "DNS:localhost,IP:127.0.0.1");
    (void)made;
    return pki;
  }

  // Starts the fake API server with these options of scripts/fake_api_server.py.
  // Call under ASSERT_NO_FATAL_FAILURE.
  void StartServer(const QStringList& arguments = {}) {
    ASSERT_TRUE(folder_.Valid());
    const QString keys = folder_.FilePath("keys.ini");
    QFile file(keys);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(UserSection());
    file.close();
    server_ = std::make_unique<FakeApiServerProcess>(keys, arguments);
    ASSERT_TRUE(server_->WaitListening()) << "the fake API server did not start";
  }

  // The fake server over HTTPS, with the test certificate.
  void StartHttpsServer(const QStringList& arguments = {}) {
    ASSERT_TRUE(Certificates().Errors().empty()) << Certificates().Errors();
    StartServer(Certificates().ServerArguments(QStringLiteral("server")) + arguments);
  }

  // The API_URL and CA_FILE lines that lead a proxy to the HTTPS fake server.
  QStringList HttpsApi() const {
    return {QStringLiteral("API_URL=https://localhost:%1").arg(server_->Port()),
            "CA_FILE=" + Certificates().CaFile()};
  }

  // "localhost:port": the Host the API server sees and the signed authority.
  QString HttpsAuthority() const { return QStringLiteral("localhost:%1").arg(server_->Port()); }

  // A proxy window on a settings file of its own: the USER section, then
  // [SYSTEM] with PORT=0 and these lines. With no API_URL it forwards to the
  // fake server over plain HTTP. Null (and a failure added) when it did not start.
  proxy::TForm1* StartProxy(const QStringList& systemLines) {
    const QString path = folder_.FilePath(QStringLiteral("proxy%1.ini").arg(proxies_.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
      ADD_FAILURE() << "cannot write " << path.toStdString();
      return nullptr;
    }
    file.write(UserSection() + "[SYSTEM]\r\nPORT=0\r\n" + systemLines.join("\r\n").toUtf8() +
               "\r\n");
    file.close();

    proxy::WindowOptions options;
    options.settingsPath = path.toStdString();
    options.sendLogPath =
        folder_.FilePath(QStringLiteral("log%1.txt").arg(proxies_.size())).toStdString();
    options.defaultApi = ApiOrigin{false, "127.0.0.1", server_->Port()};
    auto failed = std::make_shared<bool>(false);
    options.showError = [failed](const QString& message) {
      *failed = true;
      ADD_FAILURE() << message.toStdString();
    };
    proxies_.push_back(std::make_unique<proxy::TForm1>(std::move(options)));
    proxy::TForm1* window = proxies_.back().get();
    if (*failed || window->ServerPort() == 0) {
      ADD_FAILURE() << "the proxy did not start on " << path.toStdString();
      return nullptr;
    }
    return window;
  }

  CurlResult Curl(const proxy::TForm1* window, const QStringList& arguments, const QString& path) {
    return RunCurl(window->ServerPort(), arguments, path);
  }

  // The credential options of curl, right or wrong.
  static QStringList User(const QString& password = kPassword) {
    return {"-u", kAccount + ":" + password};
  }

  // The next record of a request that the fake server read (records of
  // failed TLS handshakes are passed over, and so is GET /2/users/me, which
  // x-v2 asks of its own before an account's first post, unless the test
  // expects the client's verify_credentials there); an empty object when none
  // came.
  QJsonObject NextRequest(bool usersMe = false) {
    const auto passedOver = [usersMe](const QJsonObject& record) {
      return !record.contains(QStringLiteral("method")) ||
             (!usersMe && record["path"].toString() == QStringLiteral("/2/users/me"));
    };
    const auto found = [this, &passedOver] {
      while (seen_ < server_->Records().size() && passedOver(server_->Records()[seen_])) {
        ++seen_;
      }
      return seen_ < server_->Records().size();
    };
    if (!WaitUntil(found)) {
      ADD_FAILURE() << "the fake API server recorded no further request";
      return {};
    }
    return server_->Records()[seen_++];
  }

  TempFolder folder_;
  std::unique_ptr<FakeApiServerProcess> server_;
  std::vector<std::unique_ptr<proxy::TForm1>> proxies_;  // closed before the server stops

 private:
  std::size_t seen_ = 0;  // records looked at by NextRequest()
};

}  // namespace pellix::e2e
