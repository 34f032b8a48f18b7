#pragma once
// Percent-encoding of RFC 3986 section 2.1 as OAuth 1.0 (RFC 5849 section 3.6) uses it.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/AsciiText.h"

namespace pellix {

// The unreserved set of RFC 3986 section 2.3.
inline constexpr std::string_view UnreservedChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~";

// Appends the encoding of input (up to its first NUL) to output: unreserved
// bytes pass, every other byte becomes "%XX" (upper-case hex) or, with
// dropOthers, is left out.
void PercentEncode(std::string_view input, std::string& output, bool dropOthers);
std::string PercentEncode(std::string_view input, bool dropOthers);

// How PercentEncodeEveryByte writes a text: as RFC 3986 section 2.1 does (the
// unreserved set kept), or as an HTML form does (the WHATWG
// application/x-www-form-urlencoded serializer: "*-._" and the alphanumerics
// kept, a blank as "+"); with upper- or lower-case hexadecimal digits.
enum class PercentStyle { Uri, Form };
enum class HexCase { Upper, Lower };

// Every byte of input, NUL included, encoded in that style, e.g. for matching
// the forms in which a server may echo a text it was sent.
std::string PercentEncodeEveryByte(std::string_view input, PercentStyle style, HexCase hexCase);

// Decodes one name or value of an application/x-www-form-urlencoded text ("+"
// is a blank, "%XX" a byte, in either case of hex) and appends the percent-encoding
// of the decoded bytes to output, NUL bytes included ("%00"). A "%" not followed by
// two hexadecimal digits stands for itself, as most form decoders treat it.
void PercentEncodeFormComponent(std::string_view formEncoded, std::string& output);

// The byte an application/x-www-form-urlencoded name or value stands for at
// position i, which moves past it: "+" is a blank, "%XX" a byte (hex in
// either case), and a "%" not followed by two hexadecimal digits stands for
// itself. i must be inside the text.
inline unsigned char NextFormDecodedByte(std::string_view formEncoded, std::size_t& i) {
  auto byte = static_cast<unsigned char>(formEncoded[i]);
  if (byte == '%' && i + 2 < formEncoded.size()) {
    const int high = HexDigitValue(formEncoded[i + 1]);
    const int low = HexDigitValue(formEncoded[i + 2]);
    if (high >= 0 && low >= 0) {
      byte = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    }
  } else {
    // '+' is a blank; without a branch, as a status has one every few letters.
    byte ^= static_cast<unsigned char>((byte == '+') * ('+' ^ ' '));
  }
  ++i;
  return byte;
}

// Calls onByte(byte) for each byte a form name or value stands for, as
// NextFormDecodedByte reads them. (Not "emit": Qt defines that as a macro.)
template <class OnByte>
void ForEachFormDecodedByte(std::string_view formEncoded, OnByte onByte) {
  for (std::size_t i = 0; i < formEncoded.size();) onByte(NextFormDecodedByte(formEncoded, i));
}

// The decoded bytes of a form name or value.
std::string DecodeFormComponent(std::string_view formEncoded);

}  // namespace pellix
