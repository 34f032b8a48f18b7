// The proxy program's clean stop over real sockets: the program runs as the
// user unit would run it (no arguments, the unit's Environment= lines, the
// settings in a temporary XDG_CONFIG_HOME) and forwards to an API server in
// this test that answers only when told to.
// The settings file names that server (API_URL).

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>

#include "common/Base64.h"
#include "common/Md5.h"
#include "tests/support/QtWait.h"

namespace pellix::proxy {
namespace {

using pellix::test::WaitUntil;

// The test compares the client's bytes with this whole reply, so the proxy must pass it through
// unchanged. Content-Length 2 covers "ok".
const QByteArray kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The Basic credentials "user:pass" match the ID_Pass written in SetUp. The body "status=hello" is
// what SlowApiServer waits for, so seeing it there proves the post was forwarded.
QByteArray Post() {
  const QByteArray body = "status=hello";
  return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
         QByteArray::fromStdString(Base64Text("user:pass")) +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The KEY=VALUE pairs of the unit's Environment= lines.
QStringList UnitEnvironment() {
  // Reads the unit template named at build time. The result is empty if the file cannot be opened,
  // and SetUp reports that.
  QFile unit(QStringLiteral(PELLIX_UNIT_TEMPLATE));
  if (!unit.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QStringList pairs;
  while (!unit.atEnd()) {
    const QString line = QString::fromUtf8(unit.readLine()).trimmed();
    if (line.startsWith(QLatin1String("Environment="))) {
      // mid(12) skips "Environment=", and each space-separated word is taken as one pair.
      pairs += line.mid(12).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
  }
  return pairs;
}

// An API server that takes one request and answers it when told to.
class SlowApiServer {
 public:
  // Listens on a port the system picks. Each new connection replaces socket_, and received_
  // collects every byte read from it.
  SlowApiServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      socket_ = server_.nextPendingConnection();
      QObject::connect(socket_, &QTcpSocket::readyRead,
                       [this] { received_ += socket_->readAll(); });
    });
  }
  quint16 Port() const { return server_.serverPort(); }
  bool WaitForRequest() {
    return WaitUntil([this] { return received_.contains("status=hello"); });
  }
  // Needs a held connection, so call it only after WaitForRequest succeeded.
  void Answer() {
    socket_->write(kReply);
    socket_->disconnectFromHost();  // once the reply is written
  }

 private:
  QTcpServer server_;
  QPointer<QTcpSocket> socket_;
  QByteArray received_;
};

// error stays UnknownSocketError until a socket error is reported, and the late-connection test
// reads that value as no outcome yet.
struct LocalClient {
  explicit LocalClient(quint16 port) {
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { data += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
    QObject::connect(&socket, &QTcpSocket::errorOccurred,
                     [this](QAbstractSocket::SocketError e) { error = e; });
    socket.connectToHost(QHostAddress::LocalHost, port);
  }
  // Drops every signal connection first, so closing the socket during destruction cannot run the
  // lambdas that capture this.
  ~LocalClient() { socket.disconnect(); }

  QTcpSocket socket;
  QByteArray data;
  bool closed = false;
  QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
};

class CleanStopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    ASSERT_TRUE(QDir(config_.path()).mkpath(QStringLiteral("oauth_pellix")));
    QFile settings(config_.filePath(QStringLiteral("oauth_pellix/mornel_pellix.ini")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // api_ is constructed before SetUp runs, so its port can go into API_URL. ID_Pass is Md5Hex of
    // the same Base64 credentials that Post sends. PORT=0 leaves the proxy's port to be read back
    // from its log line.
    settings.write(
        "[USER]\r\nConsumer_key=key\r\nConsumer_secret=secret\r\nAccess_Token=token\r\n"
        "Access_Token_Secret=token-secret\r\nID_Pass=" +
        QByteArray::fromStdString(Md5Hex(Base64Text("user:pass").c_str())) +
        "\r\n[SYSTEM]\r\nPORT=0\r\nAPI_URL=http://127.0.0.1:" + QByteArray::number(api_.Port()) +
        "\r\n");
    settings.close();

    // Only what the unit sets: the display platform must come from it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QStringList unitPairs = UnitEnvironment();
    ASSERT_FALSE(unitPairs.isEmpty()) << "no Environment= line in " << PELLIX_UNIT_TEMPLATE;
    // Each pair is split at its first '=', so a value may itself hold '='.
    for (const QString& pair : unitPairs) {
      const qsizetype equals = pair.indexOf(QLatin1Char('='));
      environment.insert(pair.left(equals), pair.mid(equals + 1));
    }
    // The proxy finds the settings written above through this temporary XDG_CONFIG_HOME.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), config_.path());
    proxy_.setProcessEnvironment(environment);
    // Connected before start, so no early standard error output and no exit is missed.
    QObject::connect(&proxy_, &QProcess::readyReadStandardError,
                     [this] { errors_ += proxy_.readAllStandardError(); });
    QObject::connect(&proxy_, &QProcess::finished, [this] { finished_ = true; });

    proxy_.start(QStringLiteral(PELLIX_PROXY_PROGRAM), {});
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    // Also stops on exit, so a proxy that dies at startup fails here with its output instead of
    // waiting.
    ASSERT_TRUE(WaitUntil([this] { return errors_.contains("listening on port") || finished_; }));
    const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(errors_));
    ASSERT_TRUE(match.hasMatch()) << errors_.toStdString();
    port_ = static_cast<quint16>(match.captured(1).toUInt());
  }

  void TearDown() override {
    // A proxy still running after a failed test is killed, so it cannot outlive the test.
    if (proxy_.state() != QProcess::NotRunning) {
      proxy_.kill();
      proxy_.waitForFinished(5000);
    }
  }

  // ::kill lets the test send any signal, SIGINT included, to the proxy's process id.
  void Signal(int signalNumber) { ::kill(static_cast<pid_t>(proxy_.processId()), signalNumber); }
  bool WaitForLine(const char* text) {
    // Also stops waiting when the proxy exits, and the result is true only if the text appeared.
    return WaitUntil([&] { return errors_.contains(text) || finished_; }) && errors_.contains(text);
  }
  bool WaitFinished() {
    return WaitUntil([this] { return finished_; });
  }

  // A post the proxy has forwarded and the API server holds.
  std::unique_ptr<LocalClient> PostInFlight() {
    auto client = std::make_unique<LocalClient>(port_);
    client->socket.write(Post());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function returning a
    // value. The client is returned either way.
    EXPECT_TRUE(api_.WaitForRequest()) << errors_.toStdString();
    return client;
  }

  QTemporaryDir config_;
  SlowApiServer api_;
  QProcess proxy_;
  QByteArray errors_;
  bool finished_ = false;
  quint16 port_ = 0;
};

struct SignalCase {
  const char* name;
  int signalNumber;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class StopWhenIdleTest : public CleanStopTest, public testing::WithParamInterface<SignalCase> {};

// Nothing is in flight, so one signal ends the proxy with exit code 0 and a "<name>: stopped"
// line.
TEST_P(StopWhenIdleTest, ExitsZeroAtOnceWithOneLine) {
  const SignalCase& c = GetParam();
  Signal(c.signalNumber);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains(QByteArray(c.name) + ": stopped")) << errors_.toStdString();
}

// Names are also the test names and the prefix of the expected line, so they must be spelled as
// the proxy prints them.
INSTANTIATE_TEST_SUITE_P(Signals, StopWhenIdleTest,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                         SignalCase{"SIGINT", SIGINT}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CleanStopTest, ReplyUnderWayStillReachesTheClientThenExitsZero) {
  auto client = PostInFlight();
  Signal(SIGTERM);
  // The first SIGTERM stops new connections while the held post still waits for its reply.
  ASSERT_TRUE(WaitForLine("SIGTERM: no longer accepting")) << errors_.toStdString();

  // No new connection is taken while the old one finishes.
  LocalClient late(port_);
  // Waits until the late client gets any error. That error must be a refusal, and the proxy must
  // still be running.
  EXPECT_TRUE(WaitUntil([&] { return late.error != QAbstractSocket::UnknownSocketError; }));
  EXPECT_EQ(late.error, QAbstractSocket::ConnectionRefusedError);
  EXPECT_FALSE(finished_);

  // Once the held reply goes out, the client gets it whole and then the close, and only then does
  // the proxy exit with 0.
  api_.Answer();
  ASSERT_TRUE(WaitUntil([&] { return client->closed; }));
  EXPECT_EQ(client->data, kReply);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
}

TEST_F(CleanStopTest, SecondSignalEndsItAtOnceByThatSignal) {
  auto client = PostInFlight();
  Signal(SIGTERM);
  ASSERT_TRUE(WaitForLine("SIGTERM: no longer accepting")) << errors_.toStdString();
  // A second signal during the wait ends the proxy at once.
  Signal(SIGINT);
  ASSERT_TRUE(WaitFinished());
  // Killed by the signal's default action: a shell sees 128 + 2.
  EXPECT_EQ(proxy_.exitStatus(), QProcess::CrashExit);
  EXPECT_TRUE(errors_.contains("second signal")) << errors_.toStdString();
  ASSERT_TRUE(WaitUntil([&] { return client->closed; }));
  // The held post never got its reply, so the client sees only the close.
  EXPECT_TRUE(client->data.isEmpty());
}

TEST_F(CleanStopTest, ReplyThatNeverComesIsCutShortAfterTheGraceAndExitsZero) {
  auto client = PostInFlight();
  Signal(SIGTERM);
  // api_ never answers here, so the exit can come only from the proxy cutting the wait short.
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(proxy_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proxy_.exitCode(), 0) << errors_.toStdString();
  EXPECT_TRUE(errors_.contains("cut short")) << errors_.toStdString();
}

}  // namespace
}  // namespace pellix::proxy
