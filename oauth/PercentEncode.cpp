#include "oauth/PercentEncode.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "common/AsciiText.h"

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
    for (const char c : input) {
      const auto byte = static_cast<unsigned char>(c);
      if (!dropOthers) {
        out = PutEncoded(byte, out);
      } else if (kUnreserved[byte]) {
        *out++ = c;
      }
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
    ForEachFormDecodedByte(formEncoded,
                           [&out](unsigned char byte) { out = PutEncoded(byte, out); });
    return out;
  });
}

std::string DecodeFormComponent(std::string_view formEncoded) {
  std::string decoded;
  decoded.reserve(formEncoded.size());
  ForEachFormDecodedByte(
      formEncoded, [&decoded](unsigned char byte) { decoded.push_back(static_cast<char>(byte)); });
  return decoded;
}

}  // namespace pellix
