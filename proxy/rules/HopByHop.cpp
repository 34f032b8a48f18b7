/*
 * Decides which header fields concern one connection and applies that to both directions.
 * ConnectionOptions parses a Connection value, OptionsOf gathers the options over header lines,
 * and IsHopByHop weighs the fixed list, those options and a list that always wins.
 * SerializeUpstream rebuilds Rewrite::upstream from the route's request, then may strip hop-by-hop
 * fields from the sent head and from shownLines. ReadReplyHead skips interim 1xx blocks, rewrites
 * the final block's hop-by-hop fields into one Connection: close and judges persistence, which
 * MayReuseConnection combines with the framer's state.
 */
#include "proxy/rules/HopByHop.h"

#include <algorithm>
#include <array>

#include "common/AsciiText.h"
#include "proxy/rules/HeaderLines.h"

namespace pellix::proxy {

namespace {

constexpr std::array<std::string_view, 5> kHopByHop = {"connection", "keep-alive",
                                                       "proxy-connection", "te", "upgrade"};
// These are checked before everything else in IsHopByHop, so "Connection: content-length" still
// leaves Content-Length in place.
constexpr std::array<std::string_view, 5> kNeverHopByHop = {
    "host", "authorization", "content-length", "content-type", "transfer-encoding"};

bool InList(std::string_view name, const auto& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view item) { return EqualsIgnoringAsciiCase(name, item); });
}

// Every option of the Connection fields among lines (each a header line,
// with or without its line end).
std::vector<std::string> OptionsOf(const std::vector<std::string_view>& lines) {
  std::vector<std::string> options;
  // Options from several Connection lines are concatenated; duplicates remain, which only
  // membership tests ever read.
  for (std::string_view line : lines) {
    const std::optional<Field> field = SplitField(line);
    if (!field || !EqualsIgnoringAsciiCase(field->name, "connection")) continue;
    for (std::string& option : ConnectionOptions(field->value))
      options.push_back(std::move(option));
  }
  return options;
}

bool IsHopByHopLine(std::string_view line, const std::vector<std::string>& options) {
  const std::optional<Field> field = SplitField(line);
  return field && IsHopByHop(field->name, options);
}

// One line of a reply head: its text without the line end, and the offset
// after the line end. Lines end in CRLF or a bare LF (RFC 9112 section 2.2).
struct HeadLine {
  std::string_view text;
  std::size_t next = 0;
};

std::optional<HeadLine> NextLine(std::string_view received, std::size_t at) {
  // A line without its LF yields none, which makes ReadReplyHead wait for more bytes.
  const std::size_t lf = received.find('\n', at);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view text = received.substr(at, lf - at);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return HeadLine{text, lf + 1};
}

int StatusOf(std::string_view statusLine) {
  // "HTTP/1.x NNN reason"
  if (statusLine.size() < 12 || !IsDigits(statusLine.substr(9, 3))) return 0;
  return std::stoi(std::string(statusLine.substr(9, 3)));
}

}  // namespace

std::vector<std::string> ConnectionOptions(std::string_view value) {
  std::vector<std::string> options;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // "Keep-Alive, , Upgrade" gives "keep-alive" and "upgrade". Empty items are skipped, and names
    // are lowered so the "close" test in ReadReplyHead matches any case.
    const std::string_view item = TrimControlsAndSpace(value.substr(0, comma));
    if (!item.empty()) {
      std::string option(item);
      std::transform(option.begin(), option.end(), option.begin(), AsciiLower);
      options.push_back(std::move(option));
    }
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return options;
}

bool IsHopByHop(std::string_view name, const std::vector<std::string>& options) {
  if (InList(name, kNeverHopByHop)) return false;
  return InList(name, kHopByHop) || InList(name, options);
}

bool IsDroppedRequestField(std::string_view name) {
  return HoldsUnderscore(name) || EqualsIgnoringAsciiCase(name, "expect");
}

void DropHopByHopFields(Rewrite& request) {
  std::vector<std::string>& texts = request.upstream;
  // The first "\r\n" text ends the head; without one, blank is end() and every text is treated as
  // a header line.
  const auto blank = std::find(texts.begin(), texts.end(), "\r\n");
  const std::vector<std::string_view> head(texts.begin(), blank);
  const std::vector<std::string> options = OptionsOf(head);
  const auto hopByHop = [&](const std::string& line) { return IsHopByHopLine(line, options); };
  // The request line never reads as a field of these names.
  texts.erase(std::remove_if(texts.begin(), blank, hopByHop), blank);
  // shownLines is filtered with the options read from the upstream head, not from its own lines.
  std::vector<std::string>& shown = request.shownLines;
  shown.erase(std::remove_if(shown.begin(), shown.end(), hopByHop), shown.end());
}

void SerializeUpstream(Rewrite& rewrite, bool dropHopByHop) {
  const UpstreamRequest& request = rewrite.request;
  std::vector<std::string>& texts = rewrite.upstream;
  texts.clear();
  // The + 1 leaves room for the blank line.
  texts.reserve(request.headerLines.size() + 1 + request.bodyTexts.size());
  for (const std::string& line : request.headerLines) texts.push_back(line + "\r\n");
  if (request.blankLine) texts.emplace_back("\r\n");
  texts.insert(texts.end(), request.bodyTexts.begin(), request.bodyTexts.end());
  // Dropping works on the texts just rebuilt; a later call without the flag clears them and brings
  // the fields back.
  if (dropHopByHop) DropHopByHopFields(rewrite);
}

std::optional<ReplyHead> ReadReplyHead(std::string_view received) {
  std::size_t at = 0;
  while (true) {
    // Empty lines before a status line are skipped, as the framer skips them.
    std::optional<HeadLine> line = NextLine(received, at);
    while (line && line->text.empty()) line = NextLine(received, at = line->next);
    if (!line) return std::nullopt;
    // Skipped empty lines lie before blockStart, so they reach the client as received.
    const std::size_t blockStart = at;
    const std::string_view statusLine = line->text;
    const int status = StatusOf(statusLine);
    std::vector<HeadLine> fields;
    for (line = NextLine(received, line->next); line && !line->text.empty();
         line = NextLine(received, line->next)) {
      fields.push_back(*line);
    }
    // The field lines ran out before a blank line, so the head is not complete yet.
    if (!line) return std::nullopt;
    const std::size_t blockEnd = line->next;
    // A block such as "HTTP/1.1 100 Continue" is passed over and reading restarts after it; 101
    // ends the head because the protocol switches there.
    if (status >= 100 && status < 200 && status != 101) {
      at = blockEnd;
      continue;  // an interim reply; the final one follows
    }

    std::vector<std::string_view> fieldTexts;
    for (const HeadLine& field : fields) fieldTexts.push_back(field.text);
    const std::vector<std::string> options = OptionsOf(fieldTexts);
    ReplyHead head;
    head.length = blockEnd;
    head.persistent = statusLine.starts_with("HTTP/1.1 ") && status != 101 &&
                      std::find(options.begin(), options.end(), "close") == options.end();
    // Interim blocks and leading empty lines are copied unchanged.
    head.forClient.assign(received.substr(0, blockStart));
    std::size_t from = blockStart;  // of the text not yet copied
    bool closeSaid = false;
    for (const HeadLine& field : fields) {
      if (!IsHopByHopLine(field.text, options)) continue;
      // field.text points into received, so its offset is a pointer difference.
      const std::size_t lineStart = static_cast<std::size_t>(field.text.data() - received.data());
      head.forClient.append(received.substr(from, lineStart - from));
      // Only the first hop-by-hop line becomes "Connection: close", keeping that line's own end,
      // CRLF or bare LF; later ones vanish together with their line ends.
      if (!closeSaid) {
        const std::size_t textEnd = lineStart + field.text.size();
        head.forClient.append("Connection: close")
            .append(received.substr(textEnd, field.next - textEnd));
      }
      closeSaid = true;
      from = field.next;
    }
    // What remains follows, the final blank line among it.
    head.forClient.append(received.substr(from, blockEnd - from));
    return head;
  }
}

bool MayReuseConnection(const ExchangeEnd& end) {
  return end.framer == ResponseFramer::State::Complete && end.persistent && !end.bytesAfterReply;
}

}  // namespace pellix::proxy
