// The window's notice: the first line of Memo_twitter_recv from the start and
// again after every exchange, so whoever reads a refused reply there reads
// why first. The window opens on a settings file that gives it a free port.

#include <gtest/gtest.h>

#include <QFile>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextDocument>
#include <memory>
#include <string>

#include "common/Base64.h"
#include "proxy/window/Pellixunit1.h"
#include "tests/proxy/FakeTime.h"
#include "tests/support/LocalClient.h"
#include "tests/support/QtWait.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

using test::LocalClient;
using test::WaitUntil;

const QString kNotice = QStringLiteral("no settings file: /x/mornel_pellix.ini does not exist");

class WindowNoticeTest : public testing::Test {
 protected:
  std::unique_ptr<TForm1> Open(const QString& notice) {
    EXPECT_TRUE(folder_.Valid());
    QFile settings(folder_.FilePath(QStringLiteral("mornel_pellix.ini")));
    EXPECT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[SYSTEM]\r\nPORT=0\r\n");
    settings.close();
    WindowOptions options;
    options.settingsPath = settings.fileName().toStdString();
    options.sendLogPath = folder_.FilePath(QStringLiteral("log.txt")).toStdString();
    options.defaultApi = ApiOrigin{false, "127.0.0.1", 9};
    options.notice = notice;
    options.showError = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };
    options.frameTime = &frames_;
    auto form = std::make_unique<TForm1>(std::move(options));
    form->show();
    auto* memo = form->findChild<QPlainTextEdit*>(QStringLiteral("Memo_twitter_recv"));
    form->findChild<QTabWidget*>(QStringLiteral("MainPageList"))
        ->setCurrentWidget(memo->parentWidget());
    memo_ = memo;
    return form;
  }

  // Any post: with no ID_Pass every credential is refused.
  static QByteArray RefusedPost() {
    return "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
           QByteArray::fromStdString(Base64Text("user:pass")) +
           "\r\nContent-Length: 9\r\n\r\nstatus=hi";
  }

  // Turns the event loop until done() holds, with a memo frame at each turn.
  bool ShownWhen(const std::function<bool()>& done) {
    return WaitUntil([&] {
      frames_.Advance(kMemoFrame);
      return done();
    });
  }

  test::TempFolder folder_;
  test::FakeTime frames_;  // the windows' memo frames; outlives them
  QPlainTextEdit* memo_ = nullptr;
};

TEST_F(WindowNoticeTest, StaysTheFirstLineOfTheRepliesThroughAnExchange) {
  const auto form = Open(kNotice);
  ASSERT_TRUE(ShownWhen([&] { return memo_->toPlainText() == kNotice; }))
      << memo_->toPlainText().toStdString();

  LocalClient client(form->ServerPort());
  client.Send(RefusedPost());
  ASSERT_TRUE(WaitUntil([&] { return client.data.contains("</hash>\r\n\r\n"); }));
  ASSERT_TRUE(ShownWhen([&] { return memo_->toPlainText().contains("</hash>"); }));
  EXPECT_TRUE(memo_->toPlainText().startsWith(kNotice + "\nHTTP/1.1 401 Unauthorized"))
      << memo_->toPlainText().toStdString();
}

// A notice is a sentence: it wraps at the memo's edge instead of running off
// it. Traffic alone keeps its lines unwrapped.
TEST_F(WindowNoticeTest, WrapsAtTheMemosEdge) {
  const auto form = Open(kNotice + QStringLiteral(" and so it goes on").repeated(20));
  EXPECT_EQ(memo_->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  ASSERT_TRUE(ShownWhen([&] { return memo_->document()->lineCount() > 1; }));
  EXPECT_EQ(memo_->document()->blockCount(), 1);
  const auto plain = Open({});
  EXPECT_EQ(memo_->lineWrapMode(), QPlainTextEdit::NoWrap);
}

TEST_F(WindowNoticeTest, NoneLeavesTheRepliesAlone) {
  const auto form = Open({});
  LocalClient client(form->ServerPort());
  client.Send(RefusedPost());
  ASSERT_TRUE(ShownWhen([&] { return memo_->toPlainText().contains("</hash>"); }));
  EXPECT_TRUE(memo_->toPlainText().startsWith("HTTP/1.1 401 Unauthorized"))
      << memo_->toPlainText().toStdString();
}

}  // namespace
}  // namespace pellix::proxy
