#include "oauth/PercentEncode.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "common/AsciiText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellix {
namespace {

constexpr std::array<bool, 256> MakeUnreservedTable() {
  std::array<bool, 256> table{};
  for (char c : UnreservedChars) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kUnreserved = MakeUnreservedTable();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// What each byte becomes, its one or three characters and how many there
// are; copied four at a time.
struct EncodedBytes {
  std::array<std::array<char, 4>, 256> chars{};
  std::array<unsigned char, 256> length{};
};

constexpr EncodedBytes MakeEncodedBytes() {
  EncodedBytes table;
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (kUnreserved[byte]) {
      table.chars[byte] = {static_cast<char>(byte), 0, 0, 0};
      table.length[byte] = 1;
    } else {
      table.chars[byte] = {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F], 0};
      table.length[byte] = 3;
    }
  }
  return table;
}

constexpr EncodedBytes kEncoded = MakeEncodedBytes();

// Writes the byte at out as it is or as "%XX"; returns the end. Always copies
// four bytes, so a form body with a blank every few letters costs no branch
// per byte: the caller has made room for three bytes a byte, and one more.
inline char* PutEncoded(unsigned char byte, char* out) {
  std::memcpy(out, kEncoded.chars[byte].data(), 4);
  return out + kEncoded.length[byte];
}

// How many bytes from p on, up to end, are unreserved. Every encoding here
// leaves those as they are, and text is mostly made of them, so a run is
// found sixteen bytes at a time and copied whole.
std::size_t UnreservedRun(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  // Signed compares: bytes from 0x80 on are negative and in no range.
  const auto inRange = [](__m128i x, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Setting bit 5 makes upper-case letters lower-case, and no other byte a letter.
    const __m128i letter = inRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z');
    // "-", "." and the digits, less the "/" among them.
    const __m128i digitDashDot =
        _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), inRange(x, '-', '9'));
    const __m128i mark =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmpeq_epi8(x, _mm_set1_epi8('~')));
    const unsigned passing = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digitDashDot), mark)));
    if (passing != 0xFFFFu) {
      return static_cast<std::size_t>(p - start) +
             static_cast<std::size_t>(__builtin_ctz(~passing));
    }
  }
#endif
  while (p < end && kUnreserved[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - start);
}

// Grows output by room bytes, lets write fill them from a pointer (its
// return is the end of what it wrote), and cuts output to that. Writing
// through a pointer spares the per-byte size check of push_back, which is
// most of the cost on a long form body.
template <class Write>
void WriteAtEnd(std::string& output, std::size_t room, Write write) {
  const std::size_t start = output.size();
  output.resize(start + room);
  char* const begin = output.data();
  char* const end = write(begin + start);
  output.resize(static_cast<std::size_t>(end - begin));
}

}  // namespace

void PercentEncode(std::string_view input, std::string& output, bool dropOthers) {
  // The input is C text at heart: nothing after its first NUL belongs to it.
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    input = input.substr(0, nul);
  }
  WriteAtEnd(output, (dropOthers ? 1 : 3) * input.size() + 1, [&](char* out) {
    const char* p = input.data();
    const char* const end = p + input.size();
    while (p < end) {
      const std::size_t run = UnreservedRun(p, end);
      std::memcpy(out, p, run);
      out += run;
      p += run;
      if (p == end) break;
      const auto byte = static_cast<unsigned char>(*p++);
      if (!dropOthers) out = PutEncoded(byte, out);
    }
    return out;
  });
}

std::string PercentEncode(std::string_view input, bool dropOthers) {
  std::string output;
  PercentEncode(input, output, dropOthers);
  return output;
}

void PercentEncodeFormComponent(std::string_view formEncoded, std::string& output) {
  WriteAtEnd(output, 3 * formEncoded.size() + 1, [&](char* out) {
    const char* const text = formEncoded.data();
    std::size_t i = 0;
    while (i < formEncoded.size()) {
      // An unreserved byte stands for itself and is encoded as itself.
      const std::size_t run = UnreservedRun(text + i, text + formEncoded.size());
      std::memcpy(out, text + i, run);
      out += run;
      i += run;
      if (i < formEncoded.size()) out = PutEncoded(NextFormDecodedByte(formEncoded, i), out);
    }
    return out;
  });
}

std::string PercentEncodeEveryByte(std::string_view input, PercentStyle style, HexCase hexCase) {
  const char* const digits = hexCase == HexCase::Lower ? "0123456789abcdef" : kHexDigits;
  const bool form = style == PercentStyle::Form;
  std::string out;
  out.reserve(input.size() * 3);
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    // The two sets differ in '~' (unreserved in a URI) and '*' (kept by a form).
    const bool kept = form ? (c != '~' && kUnreserved[byte]) || c == '*' : kUnreserved[byte];
    if (kept) {
      out += c;
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  return out;
}

std::string DecodeFormComponent(std::string_view formEncoded) {
  std::string decoded;
  decoded.reserve(formEncoded.size());
  ForEachFormDecodedByte(
      formEncoded, [&decoded](unsigned char byte) { decoded.push_back(static_cast<char>(byte)); });
  return decoded;
}

}  // namespace pellix
