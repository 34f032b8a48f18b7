#pragma once
// Unicode text as the proxy writes it into replies: reading UTF-8 one code
// point at a time (RFC 3629), and writing a text as a JSON string (RFC 8259)
// or as XML character data (XML 1.0). Plain functions over bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace pellix {

// What stands in for a byte that is not UTF-8.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point at text[at] and its length in bytes. A byte that does not
// start a well-formed sequence (an overlong form, a surrogate, above U+10FFFF,
// a sequence cut short: RFC 3629 section 4) gives ok false and length 1.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
  bool ok = false;
};
CodePoint DecodeUtf8(std::string_view text, std::size_t at);

// Every byte belongs to a well-formed UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point up to U+10FFFF.
void AppendUtf8(std::string& out, char32_t c);

// Calls visit(char32_t) for each code point; a byte that is not UTF-8 comes
// as U+FFFD.
template <class Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = DecodeUtf8(text, at);
    visit(point.ok ? point.value : kReplacementCharacter);
    at += point.length;
  }
}

// The text as a JSON string, quotes included (RFC 8259 section 7): quote,
// backslash and the control characters below U+0020 escaped (the short forms
// where JSON has one, else \u00XX in lower-case hex), the rest as UTF-8, and
// each byte that is not UTF-8 as U+FFFD.
std::string JsonString(std::string_view text);

// The text as XML character data: '&', '<' and '>' as entity references, CR
// and LF as character references (so they survive end-of-line handling and an
// element stays on one line), characters outside XML 1.0's Char production
// (section 2.2) left out, and each byte that is not UTF-8 as U+FFFD.
std::string XmlText(std::string_view text);

}  // namespace pellix
