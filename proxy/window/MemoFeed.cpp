#include "proxy/window/MemoFeed.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pellix::proxy {

namespace {

// No local 8-bit code page takes more than 4 bytes for a character, so this
// many bytes decode to more than kShownLineMax units: a long line need not be
// decoded past them.
constexpr qsizetype kDecodedMax = 4 * (kShownLineMax + 1);

// The first c in [from, to), or to: memchr, which looks at many bytes per step.
const char* FindByte(const char* from, const char* to, char c) {
  if (from == to) return to;
  const void* found = std::memchr(from, c, static_cast<std::size_t>(to - from));
  return found ? static_cast<const char*>(found) : to;
}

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
  if (!taking_) return;
  if (piece.empty() && memoEmpty_) return;
  memoEmpty_ = false;
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  const char* start = begin;
  const char* lf = FindByte(start, end, '\n');
  for (;;) {
    if (lf < start) lf = FindByte(start, end, '\n');
    // A CR before the next LF breaks the line first; a search never passes
    // the LF, so the piece is scanned once however its breaks mix.
    const char* const lineBreak = FindByte(start, lf, '\r');
    if (lineBreak == end) break;
    lines_.append(ShownLine(QByteArrayView(start, lineBreak)));
    queuedUnits_ += lines_.back().size();
    start = lineBreak + 1;
    if (*lineBreak == '\r' && start < end && *start == '\n') ++start;
  }
  lines_.append(ShownLine(QByteArrayView(start, end)));
  queuedUnits_ += lines_.back().size();
  // The memo would keep only the last maxLines_ lines: all of them queued
  // here, so nothing it shows now would stay.
  if (maxLines_ > 0 && lines_.size() >= maxLines_) {
    for (qsizetype i = 0; i < lines_.size() - maxLines_; ++i) queuedUnits_ -= lines_[i].size();
    lines_.remove(0, lines_.size() - maxLines_);
    clearFirst_ = true;
  }
  if (queuedUnits_ > kQueuedUnitsMax) DropOldest();
}

void MemoFeed::DropOldest() {
  qsizetype drop = 0;
  while (drop < lines_.size() - 1 && queuedUnits_ > kQueuedUnitsMax) {
    queuedUnits_ -= lines_[drop].size();
    ++drop;
  }
  lines_.remove(0, drop);
  // What the memo shows now came before the dropped lines: it goes too.
  clearFirst_ = true;
}

void MemoFeed::SetTaking(bool taking) {
  taking_ = taking;
}

void MemoFeed::Clear() {
  lines_.clear();
  queuedUnits_ = 0;
  clearFirst_ = true;
  memoEmpty_ = true;
}

MemoFeed::Batch MemoFeed::Take() {
  Batch batch{clearFirst_, std::move(lines_)};
  clearFirst_ = false;
  lines_.clear();
  queuedUnits_ = 0;
  return batch;
}

}  // namespace pellix::proxy
