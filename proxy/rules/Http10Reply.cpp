#include "proxy/rules/Http10Reply.h"

#include <vector>

#include "common/AsciiText.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/HopByHop.h"

namespace pellix::proxy {

bool IsHttp10Request(std::string_view request) {
  request.remove_prefix(SkipLeadingEmptyLines(request));
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t space = line.rfind(' ');
  return space != std::string_view::npos && line.substr(space + 1) == "HTTP/1.0";
}

std::string UnchunkedHead(std::string_view head) {
  // Each line with its line end; the head ends with its blank line.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t lf = head.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
    lines.push_back(head.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> options;
  for (std::string_view line : lines) {
    const std::optional<Field> field = SplitField(line);
    if (!field || !EqualsIgnoringAsciiCase(field->name, "Connection")) continue;
    for (std::string& option : ConnectionOptions(field->value))
      options.push_back(std::move(option));
  }
  std::string out;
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
    if (dropping && IsHttpBlank(line.front())) continue;
    const std::optional<Field> field = SplitField(line);
    dropping = field && (IsHopByHop(field->name, options) ||
                         EqualsIgnoringAsciiCase(field->name, "Transfer-Encoding") ||
                         EqualsIgnoringAsciiCase(field->name, "Content-Length"));
    if (!dropping) out.append(line);
  }
  return out;
}

std::string WithoutInterimReplies(std::string_view head) {
  std::size_t block = 0;  // where the block being read begins
  bool statusLine = true;
  bool interim = false;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos) break;
    std::string_view line = head.substr(at, lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = lf + 1;
    if (statusLine) {
      // Empty lines before a status line belong to no reply.
      if (line.empty()) continue;
      statusLine = false;
      // "HTTP/1.x 1yz": an interim reply unless 101, which ends the head.
      interim = line.size() >= 12 && line[9] == '1' && line.substr(9, 3) != "101";
      if (!interim) return std::string(head.substr(block));
    } else if (line.empty()) {
      block = at;  // the interim block has ended: the next begins here
      statusLine = true;
    }
  }
  return std::string(head.substr(block));
}

}  // namespace pellix::proxy
