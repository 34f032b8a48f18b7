#include "oauth/PercentEncode.h"

#include <array>
#include <cstddef>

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

void AppendEscaped(unsigned char byte, std::string& output) {
  const char escape[3] = {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
  output.append(escape, 3);
}

}  // namespace

void PercentEncode(std::string_view input, std::string& output, bool dropOthers) {
  // The input is C text at heart: nothing after its first NUL belongs to it.
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    input = input.substr(0, nul);
  }
  // Worst case for escaping is three bytes per input byte; one reservation keeps
  // the loop free of reallocation.
  output.reserve(output.size() + (dropOthers ? input.size() : 3 * input.size()));
  for (char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (kUnreserved[byte]) {
      output.push_back(c);
    } else if (!dropOthers) {
      AppendEscaped(byte, output);
    }
  }
}

std::string PercentEncode(std::string_view input, bool dropOthers) {
  std::string output;
  PercentEncode(input, output, dropOthers);
  return output;
}

void PercentEncodeFormComponent(std::string_view formEncoded, std::string& output) {
  output.reserve(output.size() + 3 * formEncoded.size());
  ForEachFormDecodedByte(formEncoded, [&output](unsigned char byte) {
    if (kUnreserved[byte]) {
      output.push_back(static_cast<char>(byte));
    } else {
      AppendEscaped(byte, output);
    }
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
