/*
 * Helpers that read a request head by the proxy's line rules: lines end at CRLF and are trimmed, a
 * field splits at its first colon, and names compare in any case. SplitRequest cuts a buffer at
 * its first blank-line mark. HeaderValue walks that head line by line through SplitField.
 */
#include "proxy/rules/HeaderLines.h"

#include <algorithm>

#include "common/AsciiText.h"

namespace pellix::proxy {

std::size_t FindIgnoringCase(std::string_view text, std::string_view lowerPattern,
                             std::size_t from) {
  if (lowerPattern.size() > text.size()) return std::string_view::npos;
  // Only the text side is lowered, so the pattern must already be lower case; a pattern of
  // "Chunked" never matches, because 'C' is compared with a lowered byte.
  for (std::size_t at = from; at + lowerPattern.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < lowerPattern.size() && AsciiLower(text[at + i]) == lowerPattern[i]) ++i;
    if (i == lowerPattern.size()) return at;
  }
  return std::string_view::npos;
}

std::size_t SkipLeadingEmptyLines(std::string_view text) {
  std::size_t at = 0;
  while (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') at += 2;
  return at;
}

std::optional<Field> SplitField(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Field{TrimControlsAndSpace(line.substr(0, colon)),
               TrimControlsAndSpace(line.substr(colon + 1))};
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

std::vector<std::string> SplitRequestLines(std::string_view text) {
  std::vector<std::string> lines;
  // A partial line after the last CRLF is never emitted, so it is dropped rather than returned
  // half-read.
  for (std::size_t p = text.find(kCrLf); p != std::string_view::npos; p = text.find(kCrLf)) {
    lines.emplace_back(TrimControlsAndSpace(text.substr(0, p)));
    text.remove_prefix(p + 2);
  }
  return lines;
}

RequestParts SplitRequest(std::string_view request) {
  request.remove_prefix(SkipLeadingEmptyLines(request));
  const std::size_t mark = request.find(kBlankLineMark);
  // With no blank line yet, everything counts as head, the body is empty and headerEnded is false.
  if (mark == std::string_view::npos) return {request, {}, false};
  // mark + 2 keeps the last header line's CRLF in head; "GET / HTTP/1.1\r\n\r\nx" gives a head of
  // 16 bytes and the body "x".
  return {request.substr(0, mark + 2), request.substr(mark + kBlankLineMark.size()), true};
}

std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  while (!head.empty()) {
    const std::size_t end = head.find(kCrLf);
    // A final line without CRLF is still read. Lines without ':', such as the request line, are
    // skipped, and the first matching name wins.
    const std::optional<Field> field = SplitField(head.substr(0, end));
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (field && EqualsIgnoringAsciiCase(field->name, name)) return field->value;
  }
  return std::nullopt;
}

bool IsFormMediaType(std::string_view contentType) {
  // Parameters after ';' are ignored, so "application/x-www-form-urlencoded; charset=utf-8"
  // matches.
  const std::string_view type = TrimControlsAndSpace(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringAsciiCase(type, "application/x-www-form-urlencoded");
}

}  // namespace pellix::proxy
