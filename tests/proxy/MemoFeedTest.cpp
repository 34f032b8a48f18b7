// The memo feed on its own: how a long line is cut, and what a batch holds.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "proxy/window/MemoFeed.h"

namespace pellix::proxy {
namespace {

QString Note(qsizetype bytes) {
  return QStringLiteral(" \u2026 [%1 bytes]").arg(bytes);
}

TEST(ShownLineTest, CutsPastTheBoundWithTheFullLength) {
  const QByteArray eAcute = "\xc3\xa9";            // 2 bytes, 1 unit
  const QByteArray grinning = "\xf0\x9f\x98\x80";  // 4 bytes, 2 units
  struct Case {
    const char* name;
    QByteArray line;
    QString shown;
  };
  const Case cases[] = {
      {"at the bound", QByteArray(kShownLineMax, 'a'), QString(kShownLineMax, 'a')},
      {"one past it", QByteArray(kShownLineMax + 1, 'a'),
       QString(kShownLineMax, 'a') + Note(kShownLineMax + 1)},
      {"a 9,000-byte body", QByteArray(9000, 'b'), QString(kShownLineMax, 'b') + Note(9000)},
      {"counted in characters, noted in bytes", eAcute.repeated(kShownLineMax + 1),
       QString(kShownLineMax, QChar(0xe9)) + Note(2 * (kShownLineMax + 1))},
      {"multi-byte characters within the bound", eAcute.repeated(kShownLineMax),
       QString(kShownLineMax, QChar(0xe9))},
      {"a surrogate pair across the bound is left out whole",
       QByteArray(kShownLineMax - 1, 'a') + grinning + "b",
       QString(kShownLineMax - 1, 'a') + Note(kShownLineMax - 1 + 4 + 1)},
      {"a megabyte", QByteArray(1 << 20, 'c'), QString(kShownLineMax, 'c') + Note(1 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownLine(c.line), c.shown);
  }
}

TEST(MemoFeedTest, BatchHoldsTheLinesSinceTheLastClear) {
  MemoFeed feed;
  EXPECT_FALSE(feed.Pending());
  feed.Append("dropped");
  feed.Clear();
  feed.Append("a\r\nb");
  feed.Append(QByteArray(kShownLineMax + 5, 'x'));
  ASSERT_TRUE(feed.Pending());
  const MemoFeed::Batch batch = feed.Take();
  EXPECT_TRUE(batch.clearFirst);
  EXPECT_EQ(batch.lines,
            QStringList({"a", "b", QString(kShownLineMax, 'x') + Note(kShownLineMax + 5)}));

  // Taken means gone; the next batch goes on from what is shown.
  EXPECT_FALSE(feed.Pending());
  feed.Append("");
  const MemoFeed::Batch next = feed.Take();
  EXPECT_FALSE(next.clearFirst);
  EXPECT_EQ(next.lines, QStringList({""}));
}

// A line ends at CRLF, a lone CR or a lone LF, however they mix; "\n\r" is
// two breaks, and a break at the end leaves an empty last line.
TEST(MemoFeedTest, SplitsAtEachKindOfLineBreak) {
  struct Case {
    const char* name;
    QByteArray piece;
    QStringList lines;
  };
  const Case cases[] = {
      {"no break", "abc", {"abc"}},
      {"CRLF", "a\r\nb", {"a", "b"}},
      {"lone CR", "a\rb", {"a", "b"}},
      {"lone LF", "a\nb", {"a", "b"}},
      {"LF then CR", "a\n\rb", {"a", "", "b"}},
      {"CR before a later LF", "a\rb\nc", {"a", "b", "c"}},
      {"LF before a later CR", "a\nb\rc", {"a", "b", "c"}},
      {"CRs only", "\r\r\r", {"", "", "", ""}},
      {"break at the end", "a\r\n", {"a", ""}},
      {"CR at the end", "a\r", {"a", ""}},
      {"blank line", "a\r\n\r\nb", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoFeed feed;
    feed.Append(c.piece);
    EXPECT_EQ(feed.Take().lines, c.lines);
  }
}

TEST(MemoFeedTest, KeepsNoMoreThanTheMemoWouldKeep) {
  MemoFeed feed(3);
  feed.Append("shown");
  (void)feed.Take();
  feed.Append("a\nb");
  const MemoFeed::Batch below = feed.Take();
  EXPECT_FALSE(below.clearFirst);  // "shown" stays on
  EXPECT_EQ(below.lines, QStringList({"a", "b"}));

  // Past the bound nothing shown now would stay: the batch clears and keeps
  // the last lines only.
  feed.Append("c\nd");
  feed.Append("e\nf");
  const MemoFeed::Batch above = feed.Take();
  EXPECT_TRUE(above.clearFirst);
  EXPECT_EQ(above.lines, QStringList({"d", "e", "f"}));
}

// However many long lines come between two frames, what waits is bounded:
// the newest lines, after a clear.
TEST(MemoFeedTest, QueuesNoMoreThanItsBoundOfText) {
  MemoFeed feed(10000);                           // the window's memos keep 10,000 lines
  const QByteArray line(kShownLineMax - 1, 'x');  // with its digit, a line shown whole
  for (int i = 0; i < 10000; ++i) feed.Append(line + QByteArray::number(i % 10));
  EXPECT_LE(feed.QueuedUnits(), kQueuedUnitsMax);
  const MemoFeed::Batch batch = feed.Take();
  EXPECT_TRUE(batch.clearFirst);
  ASSERT_FALSE(batch.lines.isEmpty());
  EXPECT_GE(batch.lines.size(), kQueuedUnitsMax / kShownLineMax - 1);
  EXPECT_TRUE(batch.lines.back().endsWith(QStringLiteral("9")));
  EXPECT_EQ(feed.QueuedUnits(), 0);
}

// A feed not taking keeps no text at all, only that the memo is to be cleared.
TEST(MemoFeedTest, NotTakingQueuesNothingButTheClear) {
  MemoFeed feed;
  feed.SetTaking(false);
  feed.Append("unseen");
  EXPECT_FALSE(feed.Pending());
  feed.Clear();
  feed.Append("unseen too");
  EXPECT_EQ(feed.QueuedUnits(), 0);
  feed.SetTaking(true);
  feed.Append("seen");
  const MemoFeed::Batch batch = feed.Take();
  EXPECT_TRUE(batch.clearFirst);
  EXPECT_EQ(batch.lines, QStringList({"seen"}));
}

}  // namespace
}  // namespace pellix::proxy
