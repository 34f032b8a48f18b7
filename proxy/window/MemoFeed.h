#pragma once
// What waits to be shown in one of the window's memos. The engine reports a
// piece at a time; the window queues the pieces here and moves them into the
// widget at most once per frame, so a request costs a few string copies, not
// a text layout. No widgets here: the window's apply step is one clear and one
// append per batch.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace pellix::proxy {

// The longest line a memo shows whole, in UTF-16 units; a longer one shows
// its first kShownLineMax units and then " … [N bytes]", N being the line's
// full length as received. Laying out a line costs in proportion to its
// length even where only its start is visible.
inline constexpr qsizetype kShownLineMax = 1000;

// The most text a feed queues, in UTF-16 units (2 MiB): past it the oldest
// queued lines go, and the memo is cleared before the rest is shown. Lines
// alone would let 10,000 lines of 1,000 units each wait in one feed.
inline constexpr qsizetype kQueuedUnitsMax = 1024 * 1024;

// One line as a memo shows it: text in the local 8-bit code page, cut past
// kShownLineMax with a note of its length. The line holds no CR or LF.
QString ShownLine(QByteArrayView line);

class MemoFeed {
 public:
  // maxLines is the memo's maximumBlockCount: the most lines it keeps, 0 for
  // no bound. Queued lines beyond it would be pushed out at once, so the feed
  // drops them already.
  explicit MemoFeed(qsizetype maxLines = 0);

  // One piece as QPlainTextEdit::appendPlainText showed it: it starts a new
  // line, and each CR LF, lone CR or lone LF inside starts another. An empty
  // piece on an empty memo adds nothing, as appendPlainText does.
  void Append(QByteArrayView piece);
  // The memo is emptied: what was queued before is dropped.
  void Clear();
  // Whether pieces are queued at all. A feed whose memo nobody can see (the
  // window hidden, or never shown on the offscreen platform) drops each piece
  // as it comes and keeps only that the memo is to be cleared. On at first.
  void SetTaking(bool taking);
  // UTF-16 units queued now.
  qsizetype QueuedUnits() const { return queuedUnits_; }

  bool Pending() const { return clearFirst_ || !lines_.isEmpty(); }

  // What the memo is to do, in this order: clear, then append the lines joined
  // by '\n' in one appendPlainText (when there are any).
  struct Batch {
    bool clearFirst = false;
    QStringList lines;
  };
  // Hands over everything queued and leaves the feed empty.
  Batch Take();

 private:
  void DropOldest();

  qsizetype maxLines_;
  bool taking_ = true;
  qsizetype queuedUnits_ = 0;
  bool clearFirst_ = false;
  bool memoEmpty_ = true;  // the memo as it will be once everything queued is applied
  QStringList lines_;
};

}  // namespace pellix::proxy
