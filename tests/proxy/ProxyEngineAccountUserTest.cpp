// x-v2's status replies name the account that posted: the engine asks
// GET /2/users/me once per account (signed with the account's own keys, as
// the oauthlib-checked fake API server judges it), keeps the answer until a
// reload, and lets a post through with what it knows when the call fails.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <memory>
#include <string>

#include "common/Md5.h"
#include "proxy/routes/Routes.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/FakeApiServerProcess.h"

namespace pellix::proxy::enginetest {
namespace {

using test::FakeApiServerProcess;

const QString kMe = QStringLiteral("/2/users/me");

// A status update to the .json form, as the given user:password.
QByteArray JsonPost(const QByteArray& status, const std::string& userPass = "user:pass") {
  const QByteArray body = "status=" + status;
  return "POST /1/statuses/update.json HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
         Base64(userPass) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The user the fake API server's /2/users/me names.
const QByteArray kUsersMeUser =
    R"("user":{"id":1580000000000000042,"id_str":"1580000000000000042",)"
    R"("name":"Pellix Test Account","screen_name":"pellix_second"})";

class AccountUserTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A token of X's shape: the account's id before its '-'.
    config.AccessToken = "4242-access-token-4K";
    config.accounts = {{"work",
                        {config.ConsumerKey, config.ConsumerSecret, "work-token", "work-secret"},
                        Md5Hex(Base64Text("work:pw").c_str())}};
    config.route = FindRoute("x-v2");
    ASSERT_NE(config.route, nullptr);
  }

  void StartServer(const QStringList& options = {}) {
    const QString settings = dir.FilePath(QStringLiteral("settings.ini"));
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(UserSection(config) +
               "[USER:work]\r\nAccess_Token=work-token\r\nAccess_Token_Secret=work-secret\r\n");
    file.close();
    server = std::make_unique<FakeApiServerProcess>(settings, options);
    ASSERT_TRUE(server->WaitListening()) << "the fake API server did not start";
    config.api = ApiOrigin{false, "127.0.0.1", server->Port()};
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // The client's whole reply to one post.
  QByteArray PostAndRead(const QByteArray& status, const std::string& userPass = "user:pass") {
    auto client = Connect();
    client->Send(JsonPost(status, userPass));
    EXPECT_TRUE(client->WaitClosed()) << AllOutcomes();
    return client->data;
  }

  std::vector<QJsonObject> RecordsOf(const QString& path) const {
    std::vector<QJsonObject> found;
    for (const QJsonObject& record : server->Records()) {
      if (record["path"].toString() == path) found.push_back(record);
    }
    return found;
  }

  void ExpectAllVerified() const {
    for (const QJsonObject& record : server->Records()) {
      EXPECT_TRUE(record["verified"].toBool()) << record["path"].toString().toStdString() << ": "
                                               << record["reason"].toString().toStdString();
    }
  }

  std::unique_ptr<FakeApiServerProcess> server;
};

TEST_F(AccountUserTest, PostsCarryTheUserUsersMeNamesAskedOncePerAccount) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const char* status : {"first", "second"}) {
    SCOPED_TRACE(status);
    const QByteArray reply = PostAndRead(status);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.toStdString();
    EXPECT_TRUE(reply.contains(kUsersMeUser)) << reply.toStdString();
  }
  ASSERT_EQ(RecordsOf(kMe).size(), 1u) << AllOutcomes();
  EXPECT_EQ(RecordsOf(kMe).front()["method"].toString(), "GET");
  EXPECT_EQ(RecordsOf(QStringLiteral("/2/tweets")).size(), 2u);
  ExpectAllVerified();
  EXPECT_FALSE(OutcomesWith(QStringLiteral("/2/users/me names @pellix_second")).empty())
      << AllOutcomes();
}

TEST_F(AccountUserTest, EachAccountIsAskedOnceWithItsOwnKeys) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  int post = 0;
  for (const std::string userPass : {"work:pw", "user:pass", "work:pw", "user:pass"}) {
    SCOPED_TRACE(userPass);
    // X refuses a text posted twice.
    const QByteArray reply = PostAndRead("hi" + QByteArray::number(++post), userPass);
    EXPECT_TRUE(reply.contains(kUsersMeUser)) << reply.toStdString() << AllOutcomes();
  }
  const std::vector<QJsonObject> asked = RecordsOf(kMe);
  ASSERT_EQ(asked.size(), 2u) << AllOutcomes();
  // The fake server names the [USER:name] section whose token signed.
  EXPECT_EQ(asked[0]["account"].toString(), "work");
  EXPECT_EQ(asked[1]["account"].toString(), "");
  ExpectAllVerified();
}

TEST_F(AccountUserTest, AReloadAsksAgain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_TRUE(PostAndRead("before").contains(kUsersMeUser));
  engine->Reload(config);
  EXPECT_TRUE(PostAndRead("after").contains(kUsersMeUser));
  EXPECT_EQ(RecordsOf(kMe).size(), 2u) << AllOutcomes();
  ExpectAllVerified();
}

// When /2/users/me fails, the post goes on: its user is the token's id and
// the credential's user-id, and the next post asks again.
TEST_F(AccountUserTest, AFailedUsersMeLeavesThePostWithWhatIsKnown) {
  for (const char* refusal : {"401", "500"}) {
    SCOPED_TRACE(refusal);
    ASSERT_NO_FATAL_FAILURE(StartServer({"--refuse", refusal}));
    for (const char* status : {"first", "second"}) {
      const QByteArray reply = PostAndRead(status);
      EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.toStdString();
      EXPECT_TRUE(
          reply.contains(R"("user":{"id":4242,"id_str":"4242","name":"","screen_name":"user"})"))
          << reply.toStdString();
    }
    EXPECT_EQ(RecordsOf(kMe).size(), 2u) << AllOutcomes();
    EXPECT_EQ(RecordsOf(QStringLiteral("/2/tweets")).size(), 2u);
    EXPECT_FALSE(OutcomesWith(QStringLiteral("the status's user is what the token")).empty())
        << AllOutcomes();
    engine.reset();
    server.reset();
    outcomes.clear();
  }
}

class AccountUserCallTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    api.usersMeReply.clear();  // the test answers it
    config.AccessToken = "4242-access-token-4K";
    config.route = FindRoute("x-v2");
    ASSERT_NE(config.route, nullptr);
  }
};

// Posts that come while /2/users/me is out wait for that one call; when it
// ends without a reply, both go on.
TEST_F(AccountUserCallTest, PostsWhileTheCallIsOutShareItAndOutliveItsFailure) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto first = Connect();
  first->Send(JsonPost("one"));
  // A GET: its header block alone.
  ASSERT_TRUE(WaitUntil([&] {
    return !api.connections.empty() && api.connections[0]->received.endsWith("\r\n\r\n");
  }));
  InProcessApiServer::Connection* me = api.connections[0].get();
  EXPECT_TRUE(me->received.startsWith("GET /2/users/me HTTP/1.1\r\n")) << me->received.data();
  auto second = Connect();
  second->Send(JsonPost("two"));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes() >= 2 * JsonPost("one").size(); }));
  me->socket->abort();

  for (std::size_t index : {1u, 2u}) {
    // A JSON body: no line break after it.
    ASSERT_TRUE(WaitUntil([&] {
      return api.connections.size() > index && api.connections[index]->received.endsWith("}");
    })) << AllOutcomes();
    InProcessApiServer::Connection* post = api.connections[index].get();
    EXPECT_TRUE(post->received.startsWith("POST /2/tweets HTTP/1.1\r\n")) << post->received.data();
    const QByteArray created = R"({"data":{"id":"1880000000000000001","text":"x"}})";
    post->Answer("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(created.size()) + "\r\n\r\n" + created);
  }
  for (LocalClient* client : {first.get(), second.get()}) {
    ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
    EXPECT_TRUE(client->data.startsWith("HTTP/1.1 200 OK\r\n")) << client->data.toStdString();
    EXPECT_TRUE(client->data.contains(R"("id_str":"4242","name":"","screen_name":"user")"))
        << client->data.toStdString();
  }
  EXPECT_EQ(api.connections.size(), 3u);
}

// A clean stop that comes while a half-closed client's post waits for
// /2/users/me waits for the post too, and its reply names the account.
TEST_F(AccountUserCallTest, ACleanStopWaitsForThePostBehindTheCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  bool drained = false;
  QObject::connect(engine.get(), &ProxyEngine::drained, [&drained] { drained = true; });
  auto client = Connect();
  client->Send(JsonPost("stop"));
  client->EndSending();
  ASSERT_TRUE(WaitUntil([&] {
    return !api.connections.empty() && api.connections[0]->received.endsWith("\r\n\r\n");
  }));
  engine->StopListening();
  api.connections[0]->Answer(kUsersMeReply);

  ASSERT_TRUE(WaitUntil([&] {
    return api.connections.size() > 1 && api.connections[1]->received.endsWith("}");
  })) << AllOutcomes();
  EXPECT_FALSE(drained);
  EXPECT_TRUE(engine->Busy());
  const QByteArray created = R"({"data":{"id":"1880000000000000001","text":"stop"}})";
  api.connections[1]->Answer(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
      QByteArray::number(created.size()) + "\r\n\r\n" + created);
  ASSERT_TRUE(client->WaitClosed()) << AllOutcomes();
  EXPECT_TRUE(client->data.contains(
      R"("user":{"id":4242,"id_str":"4242","name":"API Name","screen_name":"api"})"))
      << client->data.toStdString();
  EXPECT_TRUE(WaitUntil([&drained] { return drained; }));
}

}  // namespace
}  // namespace pellix::proxy::enginetest
