// --check in this process, against an API server in the test, with the time
// moved by hand: the call's total deadline, and what is printed of the
// account the API names.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/commands/Commands.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;
using test::TempFolder;

// An API server that hands each connection to the test once a request's
// header block has arrived (the commands send no body with GET).
class HeadServer : public QTcpServer {
 public:
  HeadServer() { listen(QHostAddress::LocalHost, 0); }
  quint16 Port() const { return serverPort(); }

  std::function<void(QTcpSocket&)> onHead;

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
      const bool before = received->contains("\r\n\r\n");
      *received += socket->readAll();
      if (!before && received->contains("\r\n\r\n") && onHead) onHead(*socket);
    });
  }
};

class CheckCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Valid());
    ASSERT_TRUE(api_.isListening());
    test::WriteBytes(folder_ / "mornel_pellix.ini",
                     "[USER]\r\nConsumer_key=ck\r\nConsumer_secret=cs\r\nAccess_Token=at\r\n"
                     "Access_Token_Secret=ats\r\n[SYSTEM]\r\nAPI_URL=http://127.0.0.1:" +
                         std::to_string(api_.Port()) + "\r\n");
    context_.settingsPath = folder_ / "mornel_pellix.ini";
    context_.defaultApi = ApiOrigin{false, "127.0.0.1", 9};
    context_.say = [this](const std::string& line) { said_.push_back(line); };
    context_.warn = [this](const std::string& line) { warned_.push_back(line); };
    context_.ask = [](const std::string&) { return std::optional<std::string>(); };
    context_.time = &time_;
  }

  std::string Warned() const {
    std::string all;
    for (const std::string& line : warned_) all += line + "\n";
    return all;
  }

  TempFolder folder_;
  HeadServer api_;
  test::FakeTime time_;
  CommandContext context_;
  std::vector<std::string> said_;
  std::vector<std::string> warned_;
};

TEST_F(CheckCommandTest, TheDeadlineIsSixtySecondsUnlessGiven) {
  EXPECT_EQ(CommandContext().callDeadline, 60s);
}

// The reply's head comes, then nothing whole: the call ends at its deadline
// however the server keeps it open, and the message names the deadline.
TEST_F(CheckCommandTest, ACallEndsAtItsTotalDeadlineNamingIt) {
  context_.callDeadline = 10s;
  bool pastNineSeconds = false;
  api_.onHead = [&](QTcpSocket& socket) {
    socket.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    time_.Advance(9s);
    // Run from the loop the command waits in: it still waits after 9 s.
    // (With the server as context: nothing runs once the test has ended.)
    QTimer::singleShot(0, &api_, [&] {
      pastNineSeconds = true;
      time_.Advance(1s);
      // Should the deadline not ring, the engine's own wait for a silent
      // server ends the call, in other words than the deadline's.
      QTimer::singleShot(0, &api_, [&] { time_.Advance(120s); });
    });
  };
  EXPECT_EQ(RunCheck(context_), 1);
  EXPECT_TRUE(pastNineSeconds);
  EXPECT_NE(Warned().find("no complete reply within 10 s, the deadline of one call"),
            std::string::npos)
      << Warned();
  EXPECT_TRUE(said_.empty());
}

struct NameCase {
  const char* name;
  QByteArray body;
  std::string said;
};

// (A JSON text that is not UTF-8 is no JSON: bytes that are not UTF-8 come
// only from a token reply's form, whose names ShownText's own table covers.)
class PrintedNameTest : public CheckCommandTest, public testing::WithParamInterface<NameCase> {};

TEST_P(PrintedNameTest, IsCleanedAsARefusalIs) {
  const QByteArray body = GetParam().body;
  api_.onHead = [&](QTcpSocket& socket) {
    socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket.disconnectFromHost();
  };
  EXPECT_EQ(RunCheck(context_), 0) << Warned();
  ASSERT_EQ(said_.size(), 1u) << Warned();
  EXPECT_EQ(said_[0], "OK: signed in as @" + GetParam().said +
                          " (API http://127.0.0.1:" + std::to_string(api_.Port()) + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Names, PrintedNameTest,
    testing::Values(NameCase{"Plain", R"({"screen_name":"pellix"})", "pellix"},
                    NameCase{"C1Control",
                             "{\"screen_name\":\"a\xC2\x9B"
                             "31mb\"}",
                             "a?31mb"},
                    NameCase{"EscapeAsJson", R"({"screen_name":"a\u001b[2Jb"})", "a?[2Jb"},
                    NameCase{"BidiOverride", R"({"screen_name":"evil\u202Egnp.exe"})",
                             "evil?gnp.exe"},
                    NameCase{"BidiIsolate",
                             "{\"screen_name\":\"a\xE2\x81\xA6"
                             "b\"}",
                             "a?b"},
                    NameCase{"LineBreak", R"({"screen_name":"a\nb"})", "a b"},
                    NameCase{"NonAsciiKept", R"({"screen_name":"caf\u00e9"})", "caf\xC3\xA9"}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
