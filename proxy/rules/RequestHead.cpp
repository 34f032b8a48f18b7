/*
 * Reads a whole request into a RequestHead of views over the caller's bytes. SplitRequest
 * separates the head from the body, field lines are read from the raw head, and the request line
 * is split at its first and last space. Value then finds a field by name.
 */
#include "proxy/rules/RequestHead.h"

#include "common/AsciiText.h"
#include "proxy/rules/HeaderLines.h"

namespace pellix::proxy {

// The scan is linear and the first match wins, so the later values of a repeated field are never
// returned. nullopt tells an absent field apart from an empty value.
std::optional<std::string_view> RequestHead::Value(std::string_view name) const {
  for (const HeadField& field : fields) {
    if (EqualsIgnoringAsciiCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

RequestHead ReadRequestHead(std::string_view request) {
  RequestHead head;
  head.request = request;
  const RequestParts parts = SplitRequest(request);
  head.block = parts.head;
  head.body = parts.body;
  head.headerEnded = parts.headerEnded;
  head.lines = SplitRequestLines(parts.head);

  std::string_view rest = parts.head;
  // The counter advances for every CRLF-separated segment, including ones SplitField rejects. A
  // final segment without CRLF is still read, and npos then ends the loop.
  for (std::size_t line = 0; !rest.empty(); ++line) {
    const std::size_t end = rest.find(kCrLf);
    if (const std::optional<Field> field = SplitField(rest.substr(0, end))) {
      head.fields.push_back({field->name, field->value, line});
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }

  const std::string_view first = head.lines.empty() ? std::string_view{} : head.lines.front();
  const std::size_t firstSpace = first.find(' ');
  const std::size_t lastSpace = first.rfind(' ');
  // Two distinct spaces are needed. "GET /a HTTP/1.1" gives GET, "/a" and HTTP/1.1, while "GET /a"
  // has one space and leaves all three empty. "GET /a b HTTP/1.1" keeps "/a b" as the target.
  if (firstSpace != std::string_view::npos && firstSpace != lastSpace) {
    head.requestLineOk = true;
    head.method = first.substr(0, firstSpace);
    head.target = TrimControlsAndSpace(first.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    head.version = first.substr(lastSpace + 1);
  }
  return head;
}

}  // namespace pellix::proxy
