// Several accounts through one engine: the client's credential chooses the
// account, whose own token pair signs the request, as the oauthlib-checked
// fake API server judges it; a credential of no account goes nowhere.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "common/Md5.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/Programs.h"

namespace pellix::proxy::enginetest {
namespace {

using test::CurlResult;
using test::FakeApiServerProcess;
using test::RunCurl;

// The stored credential is the MD5 hex of the Base64 "user:password" text, the same text a Basic
// Authorization header carries, so an account matches only a client sending exactly its pair.
Account MakeAccount(const std::string& name, const std::string& userPass, OAuthKeys keys) {
  return {name, std::move(keys), Md5Hex(Base64Text(userPass).c_str())};
}

// Two accounts besides USER's own; the fake API server is given the same keys in INI sections, so
// it can check each signature and name the section whose token signed.
class AccountsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // "work" signs with USER's consumer; "club" has a consumer of its own.
    config.accounts = {
        MakeAccount("work", "work:pw",
                    {config.ConsumerKey, config.ConsumerSecret, "work-token", "work-secret"}),
        MakeAccount("club", "club:pw2",
                    {"club-consumer", "club-consumer-secret", "club-token", "club-secret"}),
    };
    // [USER:work] gives no consumer of its own, so the fake server checks it with USER's consumer
    // pair, as the engine signs it; [USER:club] carries its own.
    ASSERT_NO_FATAL_FAILURE(StartFakeApi(
        {}, UserSection(config) +
                "[USER:work]\r\nAccess_Token=work-token\r\nAccess_Token_Secret=work-secret\r\n"
                "[USER:club]\r\nConsumer_key=club-consumer\r\nConsumer_secret=club-consumer-"
                "secret\r\nAccess_Token=club-token\r\nAccess_Token_Secret=club-secret\r\n"));
  }

  // curl posts status with the user:password; its output.
  CurlResult PostAs(const QString& userPass, const QString& status) {
    // curl's -u sends the pair as Basic credentials and -d makes the request a form POST.
    return RunCurl(engine->ServerPort(), {"-u", userPass, "-d", "status=" + status},
                   "/1/statuses/update.json");
  }
};

TEST_F(AccountsTest, EachCredentialPostsSignedWithItsOwnAccountsTokens) {
  Start();
  struct Case {
    const char* userPass;
    const char* account;  // as the fake server names it
    const char* token;
    const char* shown;  // as the log names it
  };
  // "user:pass" is USER's own credential: the fake server names no section, the token is USER's
  // access token, and neither the log nor the accepted line names an account.
  const Case cases[] = {
      {"work:pw", "work", "work-token", "[USER:work]"},
      {"user:pass", "", "access-token-4K", ""},
      {"club:pw2", "club", "club-token", "[USER:club]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userPass);
    // Counting records first lets the wait below end only on this post's record, which is then the
    // last one.
    const std::size_t before = server->Records().size();
    // Each status carries the account's name, so the record can be matched to its case.
    const QString status = QStringLiteral("post-%1").arg(QString::fromLatin1(c.account));
    const CurlResult result = PostAs(c.userPass, status);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_EQ(test::HeadOf(result.output).left(15), "HTTP/1.1 200 OK");
    ASSERT_TRUE(WaitUntil([&] { return server->Records().size() > before; }));
    const QJsonObject record = server->Records().back();
    EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
    EXPECT_EQ(record["account"].toString(), c.account);
    EXPECT_EQ(record["status"].toString(), status);
    // Waiting for the end of the exchange makes sure its accepted line and its log text are there
    // before they are read.
    ASSERT_TRUE(WaitForOutcome(QStringLiteral("; exchange done")));
    const std::vector<QString> accepted = OutcomesWith(QStringLiteral("accepted: "));
    ASSERT_FALSE(accepted.empty());
    const QString line = accepted.back();
    const QByteArray log = LogText();
    EXPECT_TRUE(log.contains(QByteArray("oauth_token=\"") + c.token + "\"")) << log.toStdString();
    // An empty shown marks USER's own credential; the others expect " as [USER:name]" on the
    // accepted line and that label as the first line sent and the first line of the log.
    if (*c.shown != '\0') {
      EXPECT_TRUE(line.endsWith(QStringLiteral(" as ") + c.shown)) << line.toStdString();
      ASSERT_FALSE(sendLines.empty());
      EXPECT_EQ(sendLines.front(), c.shown);
      EXPECT_TRUE(log.startsWith(QByteArray(c.shown) + "\r\n")) << log.toStdString();
    } else {
      EXPECT_FALSE(line.contains(QStringLiteral(" as "))) << line.toStdString();
      EXPECT_TRUE(log.startsWith("POST ")) << log.toStdString();
    }
    // The credential is never named.
    EXPECT_FALSE(line.contains(QString::fromStdString(Base64Text(c.userPass))));
    // Clearing outcomes keeps the next case's waits and its accepted line from matching this
    // case's lines.
    outcomes.clear();
  }
}

// A wrong password for a known account, an unknown user, and club's name with a wrong password
// must each be answered 401 before anything is sent upstream.
TEST_F(AccountsTest, ACredentialOfNoAccountIsRefusedAndNothingGoesUpstream) {
  Start();
  for (const char* userPass : {"work:pass", "nobody:pw", "club:pw"}) {
    SCOPED_TRACE(userPass);
    const CurlResult result = PostAs(userPass, QStringLiteral("nobody"));
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_EQ(test::HeadOf(result.output).left(25), "HTTP/1.1 401 Unauthorized");
  }
  // A good post afterwards shows the server heard nothing before it.
  ASSERT_EQ(PostAs(QStringLiteral("club:pw2"), QStringLiteral("after")).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return !server->Records().empty(); }));
  // Exactly one record and one forwarded line show that none of the three refused posts reached
  // the server.
  ASSERT_EQ(server->Records().size(), 1u);
  EXPECT_EQ(server->Records()[0]["status"].toString(), "after");
  EXPECT_TRUE(OutcomesWith(QStringLiteral("forwarded: ")).size() == 1u) << AllOutcomes();
}

TEST_F(AccountsTest, AReloadWithoutAnAccountRefusesItsCredentialAfterwards) {
  Start();
  ASSERT_EQ(PostAs(QStringLiteral("work:pw"), QStringLiteral("before")).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return server->Records().size() == 1; }));
  EXPECT_TRUE(server->Records()[0]["verified"].toBool());

  EngineConfig next = config;
  // Erasing the first account removes "work", so next.accounts[0] is "club" on the line below.
  next.accounts.erase(next.accounts.begin());  // "work" goes
  // The fake server still holds club's old secret, so an unverified record proves the reload made
  // the engine sign with the new one.
  next.accounts[0].keys.AccessTokenSecret = "club-secret-changed";
  engine->Reload(next);
  const CurlResult refused = PostAs(QStringLiteral("work:pw"), QStringLiteral("after"));
  ASSERT_EQ(refused.exitCode, 0) << refused.errors.toStdString();
  EXPECT_EQ(test::HeadOf(refused.output).left(25), "HTTP/1.1 401 Unauthorized");
  // The changed account signs with its new secret, which the server does not know.
  ASSERT_EQ(PostAs(QStringLiteral("club:pw2"), QStringLiteral("changed")).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return server->Records().size() == 2; }));
  EXPECT_EQ(server->Records()[1]["status"].toString(), "changed");
  EXPECT_FALSE(server->Records()[1]["verified"].toBool());
  // USER's own credential still posts.
  ASSERT_EQ(PostAs(QStringLiteral("user:pass"), QStringLiteral("user")).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return server->Records().size() == 3; }));
  EXPECT_TRUE(server->Records()[2]["verified"].toBool());
}

}  // namespace
}  // namespace pellix::proxy::enginetest
