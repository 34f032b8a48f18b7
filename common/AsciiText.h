#pragma once
// ASCII text rules shared by the INI file, HTTP and the form readers: letter
// case, digits and tokens, and the three trims the formats call for. Bytes
// above 0x7F are never letters, digits or blanks here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline std::string AsciiLowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit in either case, or -1.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// tchar of RFC 9110 section 5.6.2.
constexpr bool IsTokenChar(char c) {
  if (IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// CTL of RFC 5234 appendix B.1: the bytes below 0x20, and DEL.
constexpr bool IsAsciiControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

inline bool HasAsciiControl(std::string_view text) {
  for (char c : text) {
    if (IsAsciiControl(c)) return true;
  }
  return false;
}

// qdtext, and the byte after a backslash, of a quoted-string (RFC 9110
// section 5.6.4): anything but a control byte, tab included.
constexpr bool IsQuotedTextChar(char c) {
  return c == '\t' || !IsAsciiControl(c);
}

// Space and tab, the blanks of HTTP's optional whitespace.
constexpr bool IsHttpBlank(char c) {
  return c == ' ' || c == '\t';
}

namespace ascii_detail {
template <class Blank>
constexpr std::string_view Trim(std::string_view text, Blank blank) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}
}  // namespace ascii_detail

// HTTP's optional whitespace, space and tab (RFC 9110 section 5.6.3).
constexpr std::string_view TrimHttpWhitespace(std::string_view text) {
  return ascii_detail::Trim(text, IsHttpBlank);
}

// The items of a comma-separated value, HTTP's blanks around each trimmed; an
// empty value is one empty item.
inline std::vector<std::string_view> CommaItems(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    items.push_back(TrimHttpWhitespace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// The text between double quotes, for messages that name a value. Built by
// appending: GCC 12 at -O2 misreads "\"" + std::string(...) as an
// overflowing copy (-Wstringop-overflow, GCC bug 105329).
inline std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// C's white space: space, tab, CR, LF, VT and FF; the blanks the
// private-profile reader trims around names and values.
constexpr std::string_view TrimAsciiWhitespace(std::string_view text) {
  return ascii_detail::Trim(text, [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

// Every byte whose code is 32 or less: the proxy's line rules for requests.
constexpr std::string_view TrimControlsAndSpace(std::string_view text) {
  return ascii_detail::Trim(text, [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

}  // namespace pellix
