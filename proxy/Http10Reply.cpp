/*
 * Handles replies to HTTP/1.0 clients. IsHttp10Request reads the version from the first non-empty
 * request line. UnchunkedHead copies a reply head without Transfer-Encoding, Content-Length and
 * the hop-by-hop fields, including those any Connection field names, and without their obs-fold
 * continuation lines. It then puts "Connection: close" before the head's last line, which it takes
 * to be the closing blank line.
 */
#include "proxy/Http10Reply.h"

#include <vector>

#include "common/AsciiText.h"
#include "proxy/HeaderLines.h"
#include "proxy/HopByHop.h"

namespace pellix::proxy {

bool IsHttp10Request(std::string_view request) {
  request.remove_prefix(SkipLeadingEmptyLines(request));
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t space = line.rfind(' ');
  // For "GET / HTTP/1.0" the last space precedes "HTTP/1.0", so this yields true; a line with no
  // space yields false.
  return space != std::string_view::npos && line.substr(space + 1) == "HTTP/1.0";
}

std::string UnchunkedHead(std::string_view head) {
  // Each line with its line end; the head ends with its blank line.
  std::vector<std::string_view> lines;
  // Line ends stay attached: "A: b\r\n\r\n" splits into "A: b\r\n" and "\r\n", and a tail without
  // '\n' is kept as it is.
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t lf = head.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
    lines.push_back(head.substr(at, end - at));
    at = end;
  }
  // Options are gathered from every Connection field before any line is copied, so a field named
  // by a later Connection line is still dropped.
  std::vector<std::string> options;
  for (std::string_view line : lines) {
    const std::optional<Field> field = SplitField(line);
    if (!field || !EqualsIgnoringAsciiCase(field->name, "Connection")) continue;
    for (std::string& option : ConnectionOptions(field->value))
      options.push_back(std::move(option));
  }
  std::string out;
  // 19 is the length of "Connection: close\r\n".
  out.reserve(head.size() + 19);
  bool dropping = false;  // the last field line went, so its obs-fold lines go too
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    if (last) {
      // With the line end the blank line has.
      out.append(line == "\n" ? "Connection: close\n" : "Connection: close\r\n");
      out.append(line);
      break;
    }
    // Every line but the last holds at least its '\n', so front() exists here.
    if (dropping && IsHttpBlank(line.front())) continue;
    const std::optional<Field> field = SplitField(line);
    // Each line that is not a dropped continuation resets the flag, so only continuations directly
    // after a dropped field go.
    dropping = field && (IsHopByHop(field->name, options) ||
                         EqualsIgnoringAsciiCase(field->name, "Transfer-Encoding") ||
                         EqualsIgnoringAsciiCase(field->name, "Content-Length"));
    if (!dropping) out.append(line);
  }
  return out;
}

}  // namespace pellix::proxy
