#pragma once
// A complete request's head, read once by the line rules and handed to the
// credential check and the route: the header block's lines as the rules read
// them, its fields, its request line, and where the body starts. Plain data
// over the request's own bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

// One field line of the header block: the name and trimmed value as SplitField
// reads the line as it came, and which of RequestHead::lines it is.
struct HeadField {
  std::string_view name;
  std::string_view value;
  std::size_t line = 0;
};

// Views into the request text it was read from, which must outlive it. Moved,
// never copied: method, target and version view its own first line.
struct RequestHead {
  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;
  RequestHead(RequestHead&&) = default;
  RequestHead& operator=(RequestHead&&) = default;

  std::string_view request;  // the whole request, leading empty lines included
  std::string_view block;    // the request line through the last header line's "\r\n"
  std::string_view body;     // everything after the blank line
  bool headerEnded = false;  // the blank line has come

  // Every line of the block ended by "\r\n", trimmed of bytes of code 32 or
  // less: what the line rules, the credential check and the memo read.
  std::vector<std::string> lines;
  // The lines that hold a ':' (the request line too, when its target does).
  std::vector<HeadField> fields;

  // The first line split at its first and last blank (RFC 9112 section 3):
  // "METHOD SP target SP version", the target trimmed. requestLineOk is false,
  // and the three empty, when the line holds fewer than two blanks.
  bool requestLineOk = false;
  std::string_view method;
  std::string_view target;
  std::string_view version;

  // The trimmed value of the first field of that name (any case).
  std::optional<std::string_view> Value(std::string_view name) const;
};

// Reads a request, from its first byte (leading empty lines allowed).
RequestHead ReadRequestHead(std::string_view request);

}  // namespace pellix::proxy
