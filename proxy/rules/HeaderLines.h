#pragma once
// Reading a request's header block as the proxy's line rules read it: lines
// ended by "\r\n" and trimmed of every byte of code 32 or less, fields split at
// their first ':'. Shared by the intake, the credential and the routes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kBlankLineMark = "\r\n\r\n";

// Offset of the first occurrence of lowerPattern in text, letters in any case.
std::size_t FindIgnoringCase(std::string_view text, std::string_view lowerPattern,
                             std::size_t from = 0);

inline bool ContainsIgnoringCase(std::string_view text, std::string_view lowerPattern) {
  return FindIgnoringCase(text, lowerPattern) != std::string_view::npos;
}

// Leading empty lines before the request line (RFC 9112 section 2.2).
std::size_t SkipLeadingEmptyLines(std::string_view text);

// The name and the trimmed value of a header line, or none for a line without ":".
struct Field {
  std::string_view name;
  std::string_view value;
};
std::optional<Field> SplitField(std::string_view line);

bool IsDigits(std::string_view text);

// Every line ended by "\r\n", trimmed; text after the last "\r\n" is dropped.
std::vector<std::string> SplitRequestLines(std::string_view text);

// A request split at the end of its header block.
struct RequestParts {
  std::string_view head;  // from the request line through the last header line's "\r\n"
  std::string_view body;  // everything after the blank line
  bool headerEnded = false;
};
RequestParts SplitRequest(std::string_view request);

// The trimmed value of the first field of that name (any case) in head.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name);

// Whether a Content-Type value names application/x-www-form-urlencoded.
bool IsFormMediaType(std::string_view contentType);

}  // namespace pellix::proxy
