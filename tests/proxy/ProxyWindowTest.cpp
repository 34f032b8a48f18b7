// The proxy window under Qt's offscreen platform: its form, its start-up from
// the settings file, and what it shows while real local clients talk to it on
// 127.0.0.1.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/window/MemoFeed.h"
#include "proxy/window/Pellixunit1.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/Joined.h"
#include "tests/support/LocalClient.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"

// Readable failure messages for Qt's geometry types.
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << "(" << r.x() << ", " << r.y() << ") " << r.width() << " x " << r.height();
}
inline void PrintTo(const QSize& s, std::ostream* os) {
  *os << s.width() << " x " << s.height();
}

namespace pellix::proxy {
namespace {

using test::LocalClient;
using test::TempFolder;
using test::WaitUntil;

using namespace std::chrono_literals;

const std::string kCredential = Base64Text("user:pass");
const std::string kDigest = Md5Hex(kCredential.c_str());
const QByteArray kFreePort = "[SYSTEM]\r\nPORT=0\r\n";
const ApiOrigin kNowhere{false, "127.0.0.1", 9};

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
  void SetUp() override { ASSERT_TRUE(folder_.Valid()); }

  std::string SettingsPath() const { return folder_.FilePath("mornel_pellix.ini").toStdString(); }

  void WriteSettings(const QByteArray& text) {
    QFile file(QString::fromStdString(SettingsPath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  // api: where requests would go; nothing forwards in most of these tests.
  // The window is shown, as a person sees it: a hidden one shows nothing.
  std::unique_ptr<TForm1> Open(const ApiOrigin& api = kNowhere) {
    WindowOptions options;
    options.settingsPath = SettingsPath();
    options.sendLogPath = folder_.FilePath("log.txt").toStdString();
    options.defaultApi = api;
    options.showError = [this](const QString& message) { errors_ << message; };
    options.frameTime = &frames_;
    auto form = std::make_unique<TForm1>(std::move(options));
    form->show();
    return form;
  }

  template <typename T>
  static T* Find(const TForm1& form, const char* name) {
    T* widget = form.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // A memo's text as a user sees it: the window shown, the memo's tab in
  // front. A memo on a hidden tab is filled only when its tab is shown.
  static QString Showing(TForm1& form, const char* name) {
    auto* memo = Find<QPlainTextEdit>(form, name);
    auto* tabs = Find<QTabWidget>(form, "MainPageList");
    if (memo == nullptr || tabs == nullptr) return {};
    form.show();
    tabs->setCurrentWidget(memo->parentWidget());
    return memo->toPlainText();
  }

  // Turns the event loop until done() holds, with a memo frame at each turn:
  // whatever the engine has reported by then is in the widgets.
  bool ShownWhen(const std::function<bool()>& done) {
    return WaitUntil([&] {
      frames_.Advance(kMemoFrame);
      return done();
    });
  }

  TempFolder folder_;
  QStringList errors_;
  test::FakeTime frames_;  // the windows' memo frames; outlives them
};

// ---- The form ---------------------------------------------------------------------

TEST_F(WindowTest, FormHasItsCaptionFontAndTabs) {
  WriteSettings(kFreePort);
  const auto form = Open();
  EXPECT_EQ(form->windowTitle(), "OAuth Pellix");
  EXPECT_EQ(form->size(), QSize(592, 354));  // the form, and the settings line below it
  EXPECT_EQ(form->font().family(), "Tahoma");
  EXPECT_EQ(form->font().pixelSize(), 11);  // 8 points at 96 dpi, on any screen

  const auto* tabs = Find<QTabWidget>(*form, "MainPageList");
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 590, 297));
  ASSERT_EQ(tabs->count(), 3);
  const char* const pages[] = {"Sheet_server_recv", "Sheet_twitter_send", "Sheet_twitter_recv"};
  const QString captions[] = {QStringLiteral("サーバー受信"), QStringLiteral("Twitter へ送信"),
                              QStringLiteral("Twitter から受信")};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tabs->widget(i)->objectName(), pages[i]);
    EXPECT_EQ(tabs->tabText(i), captions[i]);
  }
  EXPECT_EQ(tabs->currentWidget()->objectName(), "Sheet_twitter_send");
}

TEST_F(WindowTest, ControlsStandWhereTheFormPlacesThem) {
  WriteSettings(kFreePort);
  const auto form = Open();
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
    if (p.geometry.isEmpty()) {
      EXPECT_EQ(widget->pos(), p.geometry.topLeft());
    } else {
      EXPECT_EQ(widget->geometry(), p.geometry);
    }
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
    tabs->setCurrentWidget(memo->parentWidget());
    QCoreApplication::processEvents();
    EXPECT_EQ(memo->geometry(), memo->parentWidget()->rect());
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
    EXPECT_EQ(memo->horizontalScrollBarPolicy(),
              QByteArray(name) == "EdBody" ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  }

  // The status labels are painted aqua.
  for (const char* name : {"LServer", "LTwitter"}) {
    SCOPED_TRACE(name);
    QLabel* label = Find<QLabel>(*form, name);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->grab().toImage().pixelColor(1, 1), QColor(0, 255, 255));
  }
}

// The face asked for is Tahoma, then DejaVu Sans Condensed: the one drawn is
// Tahoma where it is installed, else a DejaVu Sans face, at 11 pixels.
TEST_F(WindowTest, FaceDrawnIsTahomaElseDejaVuSansAt11Pixels) {
  WriteSettings(kFreePort);
  const auto form = Open();
  const QFontInfo drawn(form->font());
  if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
    EXPECT_EQ(drawn.family(), "Tahoma");
  } else {
    EXPECT_TRUE(drawn.family().startsWith("DejaVu Sans")) << drawn.family().toStdString();
  }
  EXPECT_EQ(form->font().pixelSize(), 11);
  EXPECT_EQ(drawn.pixelSize(), 11);
}

// ---- Start-up -------------------------------------------------------------------

TEST_F(WindowTest, StartsListeningWithBothLabelsWaiting) {
  WriteSettings(kFreePort);
  const auto form = Open();
  EXPECT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
  EXPECT_NE(form->ServerPort(), 0);
  EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "wait ... ");
  EXPECT_EQ(Text(Find<QLabel>(*form, "LTwitter")), "wait ... ");
}

TEST_F(WindowTest, PortThatCannotBeOpenedShowsTheErrorBoxAndLeavesLabelsEmpty) {
  QTcpServer holder;  // takes the port on all addresses, as the proxy would
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  struct Case {
    const char* name;
    QByteArray port;
  };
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
    EXPECT_EQ(form->ServerPort(), 0);
    EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "");
    EXPECT_EQ(Text(Find<QLabel>(*form, "LTwitter")), "");
  }
}

TEST_F(WindowTest, MissingSettingsFileListensOnPort80) {
  const auto form = Open();  // the file was never written
  if (errors_.isEmpty()) {
    EXPECT_EQ(form->ServerPort(), 80);
    EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "wait ... ");
    EXPECT_EQ(Text(Find<QLabel>(*form, "LTwitter")), "wait ... ");
  } else {
    // Port 80 is taken or needs privileges here: then it must really be
    // out of reach, not merely the wrong port tried.
    QTcpServer probe;
    EXPECT_FALSE(probe.listen(QHostAddress::Any, 80)) << errors_.front().toStdString();
    EXPECT_EQ(Text(Find<QLabel>(*form, "LServer")), "");
  }
  EXPECT_EQ(form->IdPassDigest(), "");
}

// The OAuth values are read by the first window of the process only; ID_Pass
// is read by every window.
TEST_F(WindowTest, OAuthValuesAreReadOncePerProcessIdPassEveryTime) {
  WriteSettings(kFreePort + UserSection("digest-one"));
  const auto first = Open();
  EXPECT_EQ(first->IdPassDigest(), "digest-one");
  const std::string keys[] = {first->ConsumerKey(), first->ConsumerSecret(), first->AccessToken(),
                              first->AccessTokenSecret()};

  WriteSettings(kFreePort +
                "[USER]\r\nConsumer_key=ck-2\r\nConsumer_secret=cs-2\r\nAccess_Token=at-2\r\n"
                "Access_Token_Secret=ats-2\r\nID_Pass=digest-two\r\n");
  const auto second = Open();
  EXPECT_EQ(second->IdPassDigest(), "digest-two");
  EXPECT_EQ(first->IdPassDigest(), "digest-one");
  EXPECT_EQ(second->ConsumerKey(), keys[0]);
  EXPECT_EQ(second->ConsumerSecret(), keys[1]);
  EXPECT_EQ(second->AccessToken(), keys[2]);
  EXPECT_EQ(second->AccessTokenSecret(), keys[3]);
  EXPECT_NE(second->ConsumerKey(), "ck-2");
}

// ---- The settings line -------------------------------------------------------------

// What standard error says at the start and at each reload, below the two
// status labels: where it listens, the API and route, the file's mistakes.
TEST_F(WindowTest, SettingsLineSaysWhatStderrSaysAtStartAndReload) {
  WriteSettings("[SYSTEM]\r\nPORT=0\r\nROTUE=x-v2\r\nAPI_URL=http://127.0.0.1:9\r\n");
  const auto form = Open();
  const QLabel* line = Find<QLabel>(*form, "LSettings");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->geometry(), QRect(8, 335, 576, 13));
  const QString port = QString::number(form->ServerPort());
  EXPECT_EQ(Text(line), "listening on *:" + port +
                            "; API http://127.0.0.1:9, route legacy; settings: 1 mistake");
  EXPECT_TRUE(line->toolTip().contains("line 3: unknown key ROTUE under [SYSTEM] is ignored"))
      << line->toolTip().toStdString();

  WriteSettings("[SYSTEM]\r\nPORT=0\r\nROUTE=x-v2\r\nAPI_URL=http://127.0.0.1:9\r\n");
  const QString reloaded = form->Coordinator()->Reload();
  EXPECT_EQ(Text(line), "listening on *:" + port +
                            "; API http://127.0.0.1:9, route x-v2; settings: no mistakes");
  EXPECT_TRUE(line->toolTip().contains(reloaded)) << line->toolTip().toStdString();
  EXPECT_FALSE(line->toolTip().contains("ROTUE")) << line->toolTip().toStdString();

  WriteSettings("[SYSTEM]\r\nPORT=0\r\nROUTE=nowhere\r\n");
  const QString refused = form->Coordinator()->Reload();
  EXPECT_TRUE(refused.startsWith("reload: the settings in use are kept")) << refused.toStdString();
  EXPECT_TRUE(Text(line).contains("route x-v2")) << Text(line).toStdString();
  EXPECT_TRUE(line->toolTip().contains(refused)) << line->toolTip().toStdString();
}

TEST_F(WindowTest, SettingsLineNamesAStartThatFailed) {
  WriteSettings("[SYSTEM]\r\nPORT=0\r\nROUTE=nowhere\r\n");
  const auto form = Open();
  ASSERT_EQ(errors_.size(), 1);
  const QLabel* line = Find<QLabel>(*form, "LSettings");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(Text(line).startsWith("not listening; ")) << Text(line).toStdString();
  EXPECT_TRUE(line->toolTip().contains("cannot start: " + errors_.front()))
      << line->toolTip().toStdString();
}

// ---- Memos while nobody sees them ---------------------------------------------------

// Hidden (or never shown, as on the offscreen platform), the window queues
// nothing: shown again, a memo holds only what came since.
TEST_F(WindowTest, AHiddenWindowQueuesNoMemoText) {
  WriteSettings(kFreePort);
  const auto form = Open();
  auto* memo = Find<QPlainTextEdit>(*form, "Memo_server_recv");
  ASSERT_NE(memo, nullptr);
  form->hide();
  const QByteArray line(kShownLineMax, 'x');
  for (int i = 0; i < 2000; ++i) emit form->Engine()->serverReceived(line);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Showing(*form, "Memo_server_recv").isEmpty());
  emit form->Engine()->serverReceived("seen");
  frames_.Advance(kMemoFrame);
  EXPECT_EQ(memo->toPlainText(), "seen") << memo->toPlainText().left(100).toStdString();
}

// ---- What the window shows of real clients ---------------------------------------------

TEST_F(WindowTest, StatusFollowsAClientConnectingAndLeaving) {
  WriteSettings(kFreePort);
  const auto form = Open();
  const QLabel* server = Find<QLabel>(*form, "LServer");
  const QLabel* twitter = Find<QLabel>(*form, "LTwitter");

  LocalClient client(form->ServerPort());
  ASSERT_TRUE(ShownWhen([&] { return Text(server) == "connect"; }));
  EXPECT_EQ(Text(twitter), "wait ... ");

  client.socket.disconnectFromHost();
  ASSERT_TRUE(ShownWhen([&] { return Text(server) == "wait ... "; }));
  EXPECT_EQ(Text(twitter), "wait ... ");
}

TEST_F(WindowTest, ReceivedMemoMasksTheCredentialAlsoWhenSplit) {
  WriteSettings(kFreePort + UserSection(kDigest));
  const auto form = Open();
  const QByteArray token = QByteArray::fromStdString(kCredential);
  const QByteArray pieces[] = {
      "POST /1/statuses/update.xml HTTP/1.1\r\nAuthorization: Basic " + token.left(5),
      token.mid(5) + "\r\nHost: localhost\r\n",
  };

  const char* const lastLineOf[] = {"Authorization: Basic ", "Host: localhost"};

  LocalClient client(form->ServerPort());
  for (int i = 0; i < 2; ++i) {
    // One piece at a time, each seen before the next is sent.
    client.socket.write(pieces[i]);
    ASSERT_TRUE(
        ShownWhen([&] { return Showing(*form, "Memo_server_recv").contains(lastLineOf[i]); }));
  }
  const QString shown = Showing(*form, "Memo_server_recv");
  EXPECT_TRUE(shown.contains("POST /1/statuses/update.xml HTTP/1.1")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Authorization: Basic ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Host: localhost")) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QString::fromLatin1(token.left(5)))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QString::fromLatin1(token.mid(5)))) << shown.toStdString();

  // A new client starts with an empty memo.
  LocalClient next(form->ServerPort());
  ASSERT_TRUE(ShownWhen([&] { return Showing(*form, "Memo_server_recv").isEmpty(); }));
}

// A host under .invalid never resolves (RFC 6761): the name lookup fails
// without a real host behind it, and the API side shows it.
TEST_F(WindowTest, FailedNameLookupShowsErrorForTheApiSide) {
  WriteSettings(kFreePort + UserSection(kDigest));
  const auto form = Open(ApiOrigin{false, "pellix-upstream.invalid", 80});
  const QLabel* twitter = Find<QLabel>(*form, "LTwitter");
  ASSERT_EQ(Text(twitter), "wait ... ");

  LocalClient client(form->ServerPort());
  client.Send("POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
              QByteArray::fromStdString(kCredential) + "\r\nContent-Length: 9\r\n\r\nstatus=hi");
  EXPECT_TRUE(client.WaitFor(test::LocalReplyBytes(LocalReply::ConnectionError)));
  ASSERT_TRUE(ShownWhen([&] { return Text(twitter) == "Error"; })) << Text(twitter).toStdString();
}

TEST_F(WindowTest, RefusedRequestShowsInTheThreeMemos) {
  struct Case {
    const char* name;
    QByteArray settings;
    QByteArray credential;
    const char* error;
  };
  const char* const wrong = "  <error>Password Error Local</error>";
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
  const QString api = QString::fromStdString(kNowhere.Authority());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    const auto form = Open();
    LocalClient client(form->ServerPort());
    client.socket.write(
        "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n"
        "Authorization: Basic " +
        c.credential + "\r\nContent-Length: 9\r\n\r\nstatus=hi");
    ASSERT_TRUE(WaitUntil([&] { return client.data.contains("</hash>\r\n\r\n"); }));
    EXPECT_TRUE(client.data.startsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_TRUE(client.data.contains(c.error));

    QStringList sent;
    ASSERT_TRUE(ShownWhen([&] {
      sent = Showing(*form, "Memo_twitter_send").split('\n');
      return sent.size() >= 3;
    }));
    EXPECT_EQ(sent.value(0), "POST http://" + api + "/1/statuses/update.xml HTTP/1.1");
    EXPECT_EQ(sent.value(1), "Host: " + api);
    EXPECT_EQ(sent.value(2), "");  // the refused Authorization line is emptied
    ASSERT_TRUE(ShownWhen([&] { return Showing(*form, "EdBody") == "status=hi"; }));

    QString replied;
    ASSERT_TRUE(ShownWhen([&] {
      replied = Showing(*form, "Memo_twitter_recv");
      return replied.contains("</hash>");
    }));
    EXPECT_TRUE(replied.startsWith("HTTP/1.1 401 Unauthorized")) << replied.toStdString();
    EXPECT_TRUE(replied.contains(c.error)) << replied.toStdString();
    EXPECT_FALSE(replied.contains('\r'));
  }
}

// ---- The memos off the request path ---------------------------------------------------

// Bytes with every line break gone: how a memo's text compares with what went
// over the wire whatever pieces the kernel cut it into (each piece starts a line).
QString Unbroken(const QByteArray& bytes) {
  QByteArray text = bytes;
  text.replace("\r\n", "");
  return QString::fromLatin1(text);
}
QString Unbroken(QString text) {
  return text.remove('\n');
}

// Many clients, one after another, none waiting for the window: afterwards the
// memos show the last exchange alone, in order and masked. The memos of
// hidden tabs were left alone meanwhile, and lose nothing by it.
TEST_F(WindowTest, BurstOfClientsLeavesTheLastExchangeShown) {
  WriteSettings(kFreePort + UserSection(kDigest));
  const auto form = Open();
  form->show();
  const QByteArray wrongToken = QByteArray::fromStdString(Base64Text("user:other"));
  const auto bodyOf = [](int i) { return "status=request+" + QByteArray::number(i); };
  const auto request = [&](int i) {
    const QByteArray body = bodyOf(i);
    return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
           wrongToken + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
  };

  constexpr int kClients = 30;
  QByteArray lastReply;
  for (int i = 0; i < kClients; ++i) {
    // Each from an address of its own: from one, the sixth wrong credential
    // within a minute would be held back unread.
    LocalClient client(form->ServerPort(), QHostAddress(QStringLiteral("127.0.0.%1").arg(i + 1)),
                       QHostAddress(QHostAddress::LocalHost));
    client.socket.write(request(i));
    ASSERT_TRUE(WaitUntil([&] { return client.data.contains("</hash>\r\n\r\n"); })) << i;
    lastReply = client.data;
  }

  // The tab in front when the window opens.
  const QString api = QString::fromStdString(kNowhere.Authority());
  const QByteArray lastBody = bodyOf(kClients - 1);
  const QString sent = "POST http://" + api + "/1/statuses/update.xml HTTP/1.1\nHost: " + api +
                       "\n\nContent-Length: " + QString::number(lastBody.size()) + "\n";
  const auto* twitterSend = Find<QPlainTextEdit>(*form, "Memo_twitter_send");
  const auto* body = Find<QPlainTextEdit>(*form, "EdBody");
  ASSERT_TRUE(ShownWhen([&] {
    return twitterSend->toPlainText() == sent &&
           body->toPlainText() == QString::fromLatin1(lastBody);
  })) << twitterSend->toPlainText().toStdString();

  // The other two tabs show what they hold once brought to the front, not before.
  EXPECT_TRUE(Find<QPlainTextEdit>(*form, "Memo_server_recv")->toPlainText().isEmpty());
  EXPECT_TRUE(Find<QPlainTextEdit>(*form, "Memo_twitter_recv")->toPlainText().isEmpty());
  QByteArray masked = request(kClients - 1);
  masked.replace(wrongToken, QByteArray(wrongToken.size(), '*'));
  const QString received = Showing(*form, "Memo_server_recv");
  EXPECT_EQ(Unbroken(received), Unbroken(masked)) << received.toStdString();
  EXPECT_TRUE(received.startsWith("POST /1/statuses/update.xml HTTP/1.1\nHost: localhost\n"))
      << received.toStdString();
  const QString replied = Showing(*form, "Memo_twitter_recv");
  EXPECT_EQ(Unbroken(replied), Unbroken(lastReply)) << replied.toStdString();
}

TEST_F(WindowTest, LongBodyLineIsCutWithItsLength) {
  struct Case {
    const char* name;
    qsizetype bodySize;
    QString shown;  // beyond the body's first kShownLineMax characters
  };
  const Case cases[] = {
      {"at the bound", kShownLineMax, ""},
      {"9,000 bytes", 9000, QStringLiteral(" \u2026 [9000 bytes]")},
  };
  WriteSettings(kFreePort + UserSection(kDigest));
  const auto form = Open();
  const QByteArray wrongToken = QByteArray::fromStdString(Base64Text("user:other"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray body = "status=";
    for (qsizetype i = body.size(); i < c.bodySize; ++i) body += char('a' + i % 26);
    LocalClient client(form->ServerPort());
    client.socket.write("POST /1/statuses/update.xml HTTP/1.1\r\nAuthorization: Basic " +
                        wrongToken + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                        "\r\n\r\n" + body);
    const QString expected = QString::fromLatin1(body.left(kShownLineMax)) + c.shown;
    ASSERT_TRUE(ShownWhen([&] { return Showing(*form, "EdBody") == expected; }))
        << Showing(*form, "EdBody").toStdString();
  }
}

// The window's memos fed straight from the engine's signals, checked against a
// plain QPlainTextEdit given every piece on its own, as the memos once were.
class MemoSignalTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    WriteSettings(kFreePort);
    form_ = Open();
    ASSERT_NE(form_->Engine(), nullptr);
    memo_ = Find<QPlainTextEdit>(*form_, "Memo_server_recv");
    ASSERT_NE(memo_, nullptr);
    Showing(*form_, "Memo_server_recv");
  }

  // A null piece stands for a new client, which clears the memo.
  void Report(const QByteArray& piece) {
    if (piece.isNull()) {
      emit form_->Engine()->clientConnected();
    } else {
      emit form_->Engine()->serverReceived(piece);
    }
  }

  std::unique_ptr<TForm1> form_;
  QPlainTextEdit* memo_ = nullptr;
};

TEST_F(MemoSignalTest, ABatchShowsWhatPieceByPieceAppendsShowed) {
  struct Case {
    const char* name;
    QList<QByteArray> pieces;
  };
  const QByteArray clear;  // null
  const Case cases[] = {
      {"CR LF, lone CR and lone LF", {"a\r\nb", "c\rd\ne", "f\r\n"}},
      {"CR LF split between pieces", {"a\r", "\nb"}},
      {"empty pieces, the first on a cleared memo", {clear, "", "x", "", ""}},
      {"a clear drops what came before it", {"a", "b\r\n", clear, "", "c", clear, "\r\nd"}},
      {"ends with a clear", {"a", clear}},
      {"UTF-8 and a paragraph separator", {"caf\xc3\xa9", "\xe3\x81\x82\xe2\x80\xa9z\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPlainTextEdit oracle;
    oracle.setMaximumBlockCount(memo_->maximumBlockCount());
    // Something shown before: a batch goes on from it.
    Report(clear);
    Report("before");
    oracle.appendPlainText("before");
    ASSERT_TRUE(ShownWhen([&] { return memo_->toPlainText() == "before"; }));
    for (const QByteArray& piece : c.pieces) {
      Report(piece);
      if (piece.isNull()) {
        oracle.clear();
      } else {
        QByteArray text = piece;
        oracle.appendPlainText(QString::fromLocal8Bit(text.replace("\r\n", "\n")));
      }
    }
    // Nothing of it shows before the frame is due, and all of it when it is.
    frames_.Advance(kMemoFrame - 1ms);
    EXPECT_EQ(memo_->toPlainText(), "before");
    frames_.Advance(1ms);
    EXPECT_EQ(memo_->toPlainText(), oracle.toPlainText());
    EXPECT_EQ(memo_->blockCount(), oracle.blockCount());
  }
}

TEST_F(MemoSignalTest, MoreLinesThanTheCapLeaveTheLastOnes) {
  const int cap = memo_->maximumBlockCount();
  ASSERT_EQ(cap, 10000);
  const auto line = [](int i) { return "piece " + QByteArray::number(i); };

  Report("shown before");
  ASSERT_TRUE(ShownWhen([&] { return memo_->toPlainText() == "shown before"; }));
  const int pieces = cap + 2500;
  for (int i = 0; i < pieces; ++i) Report(line(i));
  frames_.Advance(kMemoFrame);
  ASSERT_EQ(memo_->document()->lastBlock().text(), line(pieces - 1));
  EXPECT_EQ(memo_->blockCount(), cap);
  EXPECT_EQ(memo_->document()->firstBlock().text(), line(pieces - cap));

  // A few more on a full memo push out as many of the oldest.
  for (int i = pieces; i < pieces + 3; ++i) Report(line(i));
  frames_.Advance(kMemoFrame);
  ASSERT_EQ(memo_->document()->lastBlock().text(), line(pieces + 2));
  EXPECT_EQ(memo_->blockCount(), cap);
  EXPECT_EQ(memo_->document()->firstBlock().text(), line(pieces + 3 - cap));
}

}  // namespace
}  // namespace pellix::proxy
