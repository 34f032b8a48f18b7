// The proxy window under Qt's offscreen platform: its form, its start-up from
// the settings file, and what it shows while real local clients talk to it on
// 127.0.0.1.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "common/Base64.h"
#include "common/Md5.h"
#include "oauth/ApiHost.h"
#include "proxy/Pellixunit1.h"
#include "tests/support/QtWait.h"

// Readable failure messages for Qt's geometry types.
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << "(" << r.x() << ", " << r.y() << ") " << r.width() << " x " << r.height();
}
inline void PrintTo(const QSize& s, std::ostream* os) {
  *os << s.width() << " x " << s.height();
}

namespace pellix::proxy {
namespace {

using pellix::test::WaitUntil;

using namespace std::chrono_literals;

// The token a client sends after "Basic ": the Base64 text of "user:pass". kDigest is the MD5 hex
// of that Base64 text, not of the plain password, and is what an ID_Pass line must hold for this
// token.
const std::string kCredential = Base64Text("user:pass");
const std::string kDigest = Md5Hex(kCredential.c_str());
// PORT=0 lets the system pick a free port, so tests never collide on a port; they read the real
// one back through ServerPort().
const QByteArray kFreePort = "[SYSTEM]\r\nPORT=0\r\n";
// Passed as every window's defaultApi; RefusedRequestShowsInTheThreeMemos expects its Authority()
// in the rewritten request line and Host header.
const ApiOrigin kNowhere{false, "127.0.0.1", 9};

// Builds a [USER] section with fixed OAuth values and the given ID_Pass, CRLF-ended, so it can
// follow kFreePort in one settings file.
QByteArray UserSection(const std::string& idPass) {
  return "[USER]\r\nConsumer_key=ck-1\r\nConsumer_secret=cs-1\r\nAccess_Token=at-1\r\n"
         "Access_Token_Secret=ats-1\r\nID_Pass=" +
         QByteArray::fromStdString(idPass) + "\r\n";
}

QString Text(const QLabel* label) {
  return label->text();
}

// One window on a settings file in a private folder; start-up errors are
// collected instead of shown.
class WindowTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp stops the test before any path inside a missing folder is used.
  void SetUp() override { ASSERT_TRUE(folder_.isValid()); }

  // The same path on every call within a test, so a WriteSettings between two Open calls changes
  // what the later window reads.
  std::string SettingsPath() const { return folder_.filePath("mornel_pellix.ini").toStdString(); }

  // Truncates, so each call replaces the whole file. The QFile closes when it leaves scope, before
  // the next Open reads it. A failed ASSERT here returns only from this helper, not from the test.
  void WriteSettings(const QByteArray& text) {
    QFile file(QString::fromStdString(SettingsPath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  // The window does its start-up in the constructor: tests inspect errors_, ServerPort() and the
  // labels right after Open. showError appends to errors_ instead of raising a box.
  std::unique_ptr<TForm1> Open() {
    WindowOptions options;
    options.settingsPath = SettingsPath();
    options.sendLogPath = folder_.filePath("log.txt").toStdString();
    options.defaultApi = kNowhere;  // nothing forwards in these tests
    options.showError = [this](const QString& message) { errors_ << message; };
    return std::make_unique<TForm1>(std::move(options));
  }

  // findChild searches all descendants by objectName. A miss records a failure naming the widget
  // but still returns null, so callers that dereference check with ASSERT_NE first.
  template <typename T>
  static T* Find(const TForm1& form, const char* name) {
    T* widget = form.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  QTemporaryDir folder_;
  // Shared by every Open of one test, so a loop that opens several windows must clear it per case.
  QStringList errors_;
};

// ---- The form ---------------------------------------------------------------------

TEST_F(WindowTest, FormHasItsCaptionFontAndTabs) {
  WriteSettings(kFreePort);
  const auto form = Open();
  EXPECT_EQ(form->windowTitle(), "OAuth Pellix");
  EXPECT_EQ(form->size(), QSize(592, 338));
  EXPECT_EQ(form->font().family(), "Tahoma");
  EXPECT_EQ(form->font().pointSize(), 8);

  const auto* tabs = Find<QTabWidget>(*form, "MainPageList");
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 590, 297));
  // A fatal check, so the loop below may index pages 0 to 2 without a range check.
  ASSERT_EQ(tabs->count(), 3);
  const char* const pages[] = {"Sheet_server_recv", "Sheet_twitter_send", "Sheet_twitter_recv"};
  const QString captions[] = {QStringLiteral("サーバー受信"), QStringLiteral("Twitter へ送信"),
                              QStringLiteral("Twitter から受信")};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tabs->widget(i)->objectName(), pages[i]);
    EXPECT_EQ(tabs->tabText(i), captions[i]);
  }
  // The middle page, not the first, is current at start.
  EXPECT_EQ(tabs->currentWidget()->objectName(), "Sheet_twitter_send");
}

TEST_F(WindowTest, ControlsStandWhereTheFormPlacesThem) {
  WriteSettings(kFreePort);
  const auto form = Open();
  // Shown and given one pass of the event loop so layouts have placed the widgets before geometry
  // is compared.
  form->show();
  QCoreApplication::processEvents();

  struct Placed {
    const char* name;
    QRect geometry;  // an empty size: only the position is fixed
    const char* caption;
  };
  const Placed placed[] = {
      {"Memo_twitter_send", QRect(0, 0, 582, 153), nullptr},
      {"Label4", QRect(3, 159, 0, 0), "Body"},
      {"EdBody", QRect(0, 176, 579, 97), nullptr},
      {"Label1", QRect(8, 303, 0, 0), "Pellix:"},
      {"LServer", QRect(50, 303, 100, 13), ""},
      {"Label2", QRect(8, 319, 0, 0), "Twitter:"},
      {"LTwitter", QRect(50, 319, 100, 13), ""},
  };
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.name);
    const QWidget* widget = Find<QWidget>(*form, p.name);
    ASSERT_NE(widget, nullptr);
    // A zero-size rectangle counts as empty, so for Label4 only the position (3, 159) is compared
    // and its width and height are left to its text.
    if (p.geometry.isEmpty()) {
      EXPECT_EQ(widget->pos(), p.geometry.topLeft());
    } else {
      EXPECT_EQ(widget->geometry(), p.geometry);
    }
    // An empty caption is skipped; the status labels' text is checked by the start-up tests
    // instead ("wait ... " or "").
    if (p.caption != nullptr && p.caption[0] != '\0') {
      EXPECT_EQ(qobject_cast<const QLabel*>(widget)->text(), p.caption);
    }
  }

  // The two traffic memos of the outer tabs fill their pages once shown.
  auto* tabs = Find<QTabWidget>(*form, "MainPageList");
  for (const char* name : {"Memo_server_recv", "Memo_twitter_recv"}) {
    SCOPED_TRACE(name);
    QWidget* memo = Find<QWidget>(*form, name);
    ASSERT_NE(memo, nullptr);
    // A page's memo is sized only once its page is current, hence switching the tab and processing
    // events before comparing with the page's rect.
    tabs->setCurrentWidget(memo->parentWidget());
    QCoreApplication::processEvents();
    EXPECT_EQ(memo->geometry(), memo->parentWidget()->rect());
    // Guards against the memo and its page both still having a small unlaid-out size, which would
    // make the equality pass.
    EXPECT_GT(memo->width(), 500);
  }

  // Every memo is read-only and starts empty; EdBody scrolls vertically only.
  for (const char* name :
       {"Memo_server_recv", "Memo_twitter_send", "EdBody", "Memo_twitter_recv"}) {
    SCOPED_TRACE(name);
    const auto* memo = Find<QPlainTextEdit>(*form, name);
    ASSERT_NE(memo, nullptr);
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_TRUE(memo->toPlainText().isEmpty());
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Only EdBody has its horizontal bar turned off; the other three memos show both bars.
    EXPECT_EQ(memo->horizontalScrollBarPolicy(),
              QByteArray(name) == "EdBody" ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  }

  // The status labels are painted aqua.
  for (const char* name : {"LServer", "LTwitter"}) {
    SCOPED_TRACE(name);
    QLabel* label = Find<QLabel>(*form, name);
    ASSERT_NE(label, nullptr);
    // grab() paints the label into a pixmap; pixel (1, 1) lies just inside its edge, on the
    // background, not on text.
    EXPECT_EQ(label->grab().toImage().pixelColor(1, 1), QColor(0, 255, 255));
  }
}

// ---- Start-up -------------------------------------------------------------------

TEST_F(WindowTest, StartsListeningWithBothLabelsWaiting) {
  WriteSettings(kFreePort);
  const auto form = Open();
  EXPECT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
  // With PORT=0 a nonzero value shows ServerPort() reports the bound port, not the configured one.
  EXPECT_NE(form->ServerPort(), 0);
  EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "wait ... ");
  EXPECT_EQ(Text(Find<QLabel>(*form, "LTwitter")), "wait ... ");
}

TEST_F(WindowTest, PortThatCannotBeOpenedShowsTheErrorBoxAndLeavesLabelsEmpty) {
  // Port 0 makes the system choose; the holder keeps that port busy for the first case below.
  QTcpServer holder;  // takes the port on all addresses, as the proxy would
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  struct Case {
    const char* name;
    QByteArray port;
  };
  // Each case must fail start-up, and its single error message must contain the port text exactly
  // as written in the file.
  const Case cases[] = {
      {"port in use", QByteArray::number(holder.serverPort())},
      {"beyond 16 bits", "70000"},
      {"negative", "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    WriteSettings("[SYSTEM]\r\nPORT=" + c.port + "\r\n");
    const auto form = Open();
    ASSERT_EQ(errors_.size(), 1);
    EXPECT_TRUE(errors_.front().contains(QString::fromLatin1(c.port)))
        << errors_.front().toStdString();
    // After a failed listen the port reads 0 and both labels stay empty rather than "wait ... ".
    EXPECT_EQ(form->ServerPort(), 0);
    EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "");
    EXPECT_EQ(Text(Find<QLabel>(*form, "LTwitter")), "");
  }
}

TEST_F(WindowTest, MissingSettingsFileListensOnPort80) {
  const auto form = Open();  // the file was never written
  // Whether port 80 can be bound depends on the host, so either outcome is accepted as long as it
  // is consistent.
  if (errors_.isEmpty()) {
    EXPECT_EQ(form->ServerPort(), 80);
    EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "wait ... ");
    EXPECT_EQ(Text(Find<QLabel>(*form, "LTwitter")), "wait ... ");
  } else {
    // Port 80 is taken or needs privileges here: then it must really be
    // out of reach, not merely the wrong port tried.
    QTcpServer probe;
    // The probe must also fail to bind 80, proving the window tried the right port and the port is
    // truly unavailable.
    EXPECT_FALSE(probe.listen(QHostAddress::Any, 80)) << errors_.front().toStdString();
    EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "");
  }
  // With no [USER] section the stored digest is empty.
  EXPECT_EQ(form->IdPassDigest(), "");
}

// The OAuth values are read by the first window of the process only; ID_Pass
// is read by every window.
TEST_F(WindowTest, OAuthValuesAreReadOncePerProcessIdPassEveryTime) {
  WriteSettings(kFreePort + UserSection("digest-one"));
  const auto first = Open();
  EXPECT_EQ(first->IdPassDigest(), "digest-one");
  // Captured rather than compared with "ck-1": another test in this process may already have
  // opened a window and fixed these values.
  const std::string keys[] = {first->ConsumerKey(), first->ConsumerSecret(), first->AccessToken(),
                              first->AccessTokenSecret()};

  WriteSettings(kFreePort +
                "[USER]\r\nConsumer_key=ck-2\r\nConsumer_secret=cs-2\r\nAccess_Token=at-2\r\n"
                "Access_Token_Secret=ats-2\r\nID_Pass=digest-two\r\n");
  const auto second = Open();
  EXPECT_EQ(second->IdPassDigest(), "digest-two");
  // Each window keeps the ID_Pass it read itself; opening the second changes nothing in the first.
  EXPECT_EQ(first->IdPassDigest(), "digest-one");
  EXPECT_EQ(second->ConsumerKey(), keys[0]);
  EXPECT_EQ(second->ConsumerSecret(), keys[1]);
  EXPECT_EQ(second->AccessToken(), keys[2]);
  EXPECT_EQ(second->AccessTokenSecret(), keys[3]);
  // Shows the second window did not reread the file's ck-2.
  EXPECT_NE(second->ConsumerKey(), "ck-2");
}

// ---- What the window shows of real clients ---------------------------------------------

struct Client {
  // Connecting starts at once but completes asynchronously; received grows by every chunk the
  // proxy sends.
  explicit Client(quint16 port) {
    // The slot captures this, so the Client must stay where it was built while the socket lives;
    // both die together.
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
  }
  QTcpSocket socket;
  QByteArray received;
};

TEST_F(WindowTest, StatusFollowsAClientConnectingAndLeaving) {
  WriteSettings(kFreePort);
  const auto form = Open();
  const QLabel* server = Find<QLabel>(*form, "LServer");
  const QLabel* twitter = Find<QLabel>(*form, "LTwitter");

  Client client(form->ServerPort());
  // The server label turns "connect" once the proxy has accepted the client; the other label is
  // untouched.
  ASSERT_TRUE(WaitUntil([&] { return Text(server) == "connect"; }));
  EXPECT_EQ(Text(twitter), "wait ... ");

  client.socket.disconnectFromHost();
  // After the client leaves, the server label returns to "wait ... ".
  ASSERT_TRUE(WaitUntil([&] { return Text(server) == "wait ... "; }));
  EXPECT_EQ(Text(twitter), "wait ... ");
}

TEST_F(WindowTest, ReceivedMemoMasksTheCredentialAlsoWhenSplit) {
  WriteSettings(kFreePort + UserSection(kDigest));
  const auto form = Open();
  auto* memo = Find<QPlainTextEdit>(*form, "Memo_server_recv");
  // The token is cut after 5 characters: the first piece ends mid-token and the second starts with
  // its rest, so masking must work across two reads.
  const QByteArray token = QByteArray::fromStdString(kCredential);
  const QByteArray pieces[] = {
      "POST /1/statuses/update.xml HTTP/1.1\r\nAuthorization: Basic " + token.left(5),
      token.mid(5) + "\r\nHost: localhost\r\n",
  };

  // What the memo must show after each piece; waiting for it before sending the next keeps the
  // pieces in separate reads.
  const char* const lastLineOf[] = {"Authorization: Basic ", "Host: localhost"};

  Client client(form->ServerPort());
  for (int i = 0; i < 2; ++i) {
    // One piece at a time, each seen before the next is sent.
    client.socket.write(pieces[i]);
    ASSERT_TRUE(WaitUntil([&] { return memo->toPlainText().contains(lastLineOf[i]); }));
  }
  const QString shown = memo->toPlainText();
  EXPECT_TRUE(shown.contains("POST /1/statuses/update.xml HTTP/1.1")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Authorization: Basic ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Host: localhost")) << shown.toStdString();
  // Neither half of the token may appear in the memo, not even the half that came alone.
  EXPECT_FALSE(shown.contains(QString::fromLatin1(token.left(5)))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QString::fromLatin1(token.mid(5)))) << shown.toStdString();

  // A new client starts with an empty memo.
  Client next(form->ServerPort());
  ASSERT_TRUE(WaitUntil([&] { return memo->toPlainText().isEmpty(); }));
}

TEST_F(WindowTest, RefusedRequestShowsInTheThreeMemos) {
  struct Case {
    const char* name;
    QByteArray settings;
    QByteArray credential;
    const char* error;
  };
  // The error element as it appears in the reply body, with its two leading blanks.
  const char* const wrong = "  <error>Password Error Local</error>";
  // Without a [USER] section no stored digest exists, so every credential, even the right one or
  // an empty password, is refused with the same message.
  const Case cases[] = {
      {"wrong password", kFreePort + UserSection(kDigest),
       QByteArray::fromStdString(Base64Text("user:other")), wrong},
      {"no USER section refuses the right one", kFreePort, QByteArray::fromStdString(kCredential),
       wrong},
      {"no USER section refuses an empty password", kFreePort,
       QByteArray::fromStdString(Base64Text("user:")), wrong},
      // "Basic " loses its blank to the line trim: no credential at all.
      {"empty token", kFreePort + UserSection(kDigest), "",
       "  <error>No Basic Auth infomation Local</error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    const auto form = Open();
    Client client(form->ServerPort());
    client.socket.write(
        "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n"
        "Authorization: Basic " +
        c.credential + "\r\nContent-Length: 9\r\n\r\nstatus=hi");
    // The reply ends with "</hash>" and a blank line; waiting for that ensures the whole response
    // arrived before it is checked.
    ASSERT_TRUE(WaitUntil([&] { return client.received.contains("</hash>\r\n\r\n"); }));
    EXPECT_TRUE(client.received.startsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_TRUE(client.received.contains(c.error));

    // The send memo shows the request as rewritten for the API: absolute URL in the request line
    // and the Host header replaced.
    const QString api = QString::fromStdString(kNowhere.Authority());
    const QStringList sent =
        Find<QPlainTextEdit>(*form, "Memo_twitter_send")->toPlainText().split('\n');
    EXPECT_EQ(sent.value(0), "POST http://" + api + "/1/statuses/update.xml HTTP/1.1");
    EXPECT_EQ(sent.value(1), "Host: " + api);
    // Only the first three lines are checked; Content-Length and later lines are not.
    EXPECT_EQ(sent.value(2), "");  // the refused Authorization line is emptied
    // The body after the blank line, 9 bytes, matching Content-Length: 9.
    EXPECT_EQ(Find<QPlainTextEdit>(*form, "EdBody")->toPlainText(), "status=hi");

    const QString replied = Find<QPlainTextEdit>(*form, "Memo_twitter_recv")->toPlainText();
    EXPECT_TRUE(replied.startsWith("HTTP/1.1 401 Unauthorized")) << replied.toStdString();
    EXPECT_TRUE(replied.contains(c.error)) << replied.toStdString();
    // The receive memo holds the reply with carriage returns removed, lines ended by "\n" only.
    EXPECT_FALSE(replied.contains('\r'));
  }
}

}  // namespace
}  // namespace pellix::proxy
