// bitlbee, Debian's IRC gateway, posting through the x-v2 route as a new user
// would: an identica account with OAuth off, its base_url at the proxy, the
// proxy's own account and password as the account's login.
//
// At login bitlbee 3.6 reads friends/ids, mutes/users/ids,
// friendships/no_retweets/ids and statuses/home_timeline, and gives up on
// anything but 200: the route answers those itself with empty lists. A line
// with "post" in the account's channel becomes a form POST to
// statuses/update.json; bitlbee keeps the id of the reply, and "undo" posts
// statuses/destroy/<that id>.json and says "Command processed successfully".
// So the undo proves the whole round: the post's reply was read, its id kept.
//
// bitlbee runs in its inetd mode (-I), speaking IRC on its standard input and
// output: those are one end of a socket pair whose other end is the test's.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>

#include "proxy/window/Pellixunit1.h"
#include "tests/e2e/Rig.h"

namespace pellix::e2e {
namespace {

using proxy::TForm1;

const QString kBitlbee = QStringLiteral(BITLBEE_PROGRAM);
const QByteArray kNick = "tester";
const QByteArray kTweet = QStringLiteral("Hello from bitlbee & 100% é").toUtf8();

// One bitlbee for one IRC user, on a configuration folder of its own.
class Bitlbee {
 public:
  explicit Bitlbee(const QString& folder) {
    QDir().mkpath(folder + "/users");
    const QString conf = folder + "/bitlbee.conf";
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write("[settings]\nRunMode = Inetd\nAuthMode = Open\nConfigDir = " +
               QFile::encodeName(folder + "/users") + "\n");
    file.close();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const int theirs = pair[1];
    // dup2 leaves the copies open across the exec, the originals not.
    process_.setChildProcessModifier([theirs] {
      ::dup2(theirs, STDIN_FILENO);
      ::dup2(theirs, STDOUT_FILENO);
    });
    process_.start(kBitlbee, {"-I", "-c", conf, "-d", folder + "/users"});
    const bool started = process_.waitForStarted();
    ::close(theirs);
    if (!started || !irc_.setSocketDescriptor(pair[0])) {
      ::close(pair[0]);
      return;
    }
    QObject::connect(&irc_, &QLocalSocket::readyRead, [this] {
      received_ += irc_.readAll();
      for (qsizetype end = received_.indexOf("\r\n"); end >= 0; end = received_.indexOf("\r\n")) {
        lines_.append(received_.left(end));
        received_.remove(0, end + 2);
      }
    });
    ready_ = true;
  }

  ~Bitlbee() {
    irc_.abort();
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }

  bool Ready() const { return ready_; }

  void Send(const QByteArray& line) { irc_.write(line + "\r\n"); }
  // A line to the control channel's root, or one into a channel.
  void Say(const QByteArray& channel, const QByteArray& text) {
    Send("PRIVMSG " + channel + " :" + text);
  }

  // Waits for a line that holds this text, the first since bitlbee started;
  // the line, or null when none came.
  QByteArray WaitForLine(const QByteArray& part) {
    QByteArray found;
    test::WaitUntil([&] {
      for (const QByteArray& line : lines_) {
        if (line.contains(part)) {
          found = line;
          return true;
        }
      }
      return process_.state() == QProcess::NotRunning;
    });
    return found;
  }

  // What bitlbee's root said, one line each: its answers and its errors.
  QList<QByteArray> RootSaid() const {
    QList<QByteArray> said;
    for (const QByteArray& line : lines_) {
      if (line.startsWith(":root!") && line.contains(" PRIVMSG ")) said.append(line);
    }
    return said;
  }

  QByteArray Transcript() { return lines_.join('\n') + "\n" + process_.readAllStandardError(); }

 private:
  QProcess process_;
  QLocalSocket irc_;
  QByteArray received_;
  QList<QByteArray> lines_;
  bool ready_ = false;
};

class BitlbeeTest : public RigTest {
 protected:
  void SetUp() override {
    if (kBitlbee.isEmpty()) GTEST_SKIP() << "bitlbee is not installed: scripts/install-deps.sh";
  }
};

TEST_F(BitlbeeTest, IdenticaAccountLogsInPostsAndUndoesThroughV2) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TForm1* proxy = StartProxy({"ROUTE=x-v2"});
  ASSERT_NE(proxy, nullptr);
  Bitlbee bitlbee(folder_.FilePath("bitlbee"));
  ASSERT_TRUE(bitlbee.Ready()) << "bitlbee did not start";

  bitlbee.Send("NICK " + kNick);
  bitlbee.Send("USER " + kNick + " 0 * :" + kNick);
  ASSERT_FALSE(bitlbee.WaitForLine(" 001 " + kNick).isNull()) << bitlbee.Transcript().toStdString();
  const QByteArray control = "&bitlbee";
  const QByteArray base = "http://127.0.0.1:" + QByteArray::number(proxy->ServerPort()) + "/1";
  for (const QByteArray& command :
       {"account add identica " + kAccount.toUtf8() + " " + kPassword.toUtf8(),
        QByteArray("account identica set oauth off"), "account identica set base_url " + base,
        QByteArray("account identica on")}) {
    bitlbee.Say(control, command);
  }
  ASSERT_FALSE(bitlbee.WaitForLine("identica - Logging in: Logged in").isNull())
      << bitlbee.Transcript().toStdString();
  // The timeline's channel, which bitlbee names after the host and the account.
  const QByteArray joined = bitlbee.WaitForLine(":" + kNick + "!" + kNick + "@localhost JOIN :#");
  ASSERT_FALSE(joined.isNull()) << bitlbee.Transcript().toStdString();
  const QByteArray channel = joined.mid(joined.indexOf(":#") + 1);

  // The proxy's label says when its last client has gone: bitlbee closes its
  // HTTP connection once it has read the reply, in the same step as it reads
  // the id, so after that an undo finds the id.
  QString serverLabel;
  QObject listening;  // ends the connection before serverLabel goes
  QObject::connect(proxy->Engine(), &proxy::ProxyEngine::serverStatus, &listening,
                   [&serverLabel](const QString& caption) { serverLabel = caption; });
  bitlbee.Say(channel, "post " + kTweet);
  const QJsonObject posted = NextRequest();
  // Nothing of the login went upstream: the post is the first request.
  EXPECT_EQ(posted["method"].toString() + " " + posted["path"].toString(), "POST /2/tweets");
  EXPECT_TRUE(posted["verified"].toBool()) << posted["reason"].toString().toStdString();
  EXPECT_EQ(posted["json"].toObject(), (QJsonObject{{"text", QString::fromUtf8(kTweet)}}))
      << posted["body"].toString().toStdString();

  // The post's connection was accepted before its request went upstream.
  ASSERT_TRUE(WaitUntil([&] { return serverLabel == "wait ... "; })) << serverLabel.toStdString();
  bitlbee.Say(channel, "undo");
  EXPECT_FALSE(bitlbee.WaitForLine("Command processed successfully").isNull())
      << bitlbee.Transcript().toStdString();
  const QJsonObject deleted = NextRequest();
  EXPECT_TRUE(deleted["verified"].toBool()) << deleted["reason"].toString().toStdString();
  EXPECT_EQ(deleted["method"].toString(), "DELETE");
  // The id the API gave the post, as bitlbee read it from the route's reply.
  const QByteArray reply = posted["reply"].toString().toUtf8();
  const QString id = QJsonDocument::fromJson(test::BodyOf(reply))["data"]["id"].toString();
  ASSERT_FALSE(id.isEmpty()) << reply.toStdString();
  EXPECT_EQ(deleted["path"].toString(), "/2/tweets/" + id);

  for (const QByteArray& line : bitlbee.RootSaid()) {
    EXPECT_FALSE(line.contains("rror")) << line.toStdString();
  }
}

}  // namespace
}  // namespace pellix::e2e
