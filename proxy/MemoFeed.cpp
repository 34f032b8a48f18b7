#include "proxy/MemoFeed.h"

#include <algorithm>
#include <utility>

namespace pellix::proxy {

namespace {

// No local 8-bit code page takes more than 4 bytes for a character, so this
// many bytes decode to more than kShownLineMax units: a long line need not be
// decoded past them.
constexpr qsizetype kDecodedMax = 4 * (kShownLineMax + 1);

}  // namespace

QString ShownLine(QByteArrayView line) {
  QString text = QString::fromLocal8Bit(line.first(std::min(line.size(), kDecodedMax)));
  if (text.size() <= kShownLineMax) return text;
  qsizetype kept = kShownLineMax;
  if (text.at(kept - 1).isHighSurrogate()) --kept;  // never half a character
  text.truncate(kept);
  text += QStringLiteral(" \u2026 [%1 bytes]").arg(line.size());
  return text;
}

MemoFeed::MemoFeed(qsizetype maxLines) : maxLines_(maxLines) {}

void MemoFeed::Append(QByteArrayView piece) {
  if (piece.empty() && memoEmpty_) return;
  memoEmpty_ = false;
  qsizetype start = 0;
  for (qsizetype i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c != '\r' && c != '\n') continue;
    lines_.append(ShownLine(piece.sliced(start, i - start)));
    if (c == '\r' && i + 1 < piece.size() && piece[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines_.append(ShownLine(piece.sliced(start)));
  // The memo would keep only the last maxLines_ lines: all of them queued
  // here, so nothing it shows now would stay.
  if (maxLines_ > 0 && lines_.size() >= maxLines_) {
    lines_.remove(0, lines_.size() - maxLines_);
    clearFirst_ = true;
  }
}

void MemoFeed::Clear() {
  lines_.clear();
  clearFirst_ = true;
  memoEmpty_ = true;
}

MemoFeed::Batch MemoFeed::Take() {
  Batch batch{clearFirst_, std::move(lines_)};
  clearFirst_ = false;
  lines_.clear();
  return batch;
}

}  // namespace pellix::proxy
