#include "common/Base64.h"

namespace pellix {

namespace {

// RFC 4648 table 1: a table of 64 characters, never read as a C string.
constexpr char kAlphabet[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
                                'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                                'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
                                '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

constexpr char kPad = '=';

}  // namespace

void Base64Encode(const unsigned char* input, std::uint32_t inputLength, char* output,
                  std::uint32_t outputSize) {
  // Room is counted per character so a short buffer may end inside a group of four.
  std::uint32_t room = outputSize;
  auto put = [&](char c) {
    *output++ = c;
    --room;
    return room != 0;
  };
  while (inputLength > 0 && room > 0) {
    const std::uint32_t groupLength = inputLength < 3 ? inputLength : 3;
    const unsigned b0 = input[0];
    const unsigned b1 = groupLength > 1 ? input[1] : 0u;
    const unsigned b2 = groupLength > 2 ? input[2] : 0u;
    input += groupLength;
    inputLength -= groupLength;

    if (!put(kAlphabet[b0 >> 2])) break;
    if (!put(kAlphabet[((b0 << 4) | (b1 >> 4)) & 0x3F])) break;
    if (!put(groupLength > 1 ? kAlphabet[((b1 << 2) | (b2 >> 6)) & 0x3F] : kPad)) break;
    put(groupLength > 2 ? kAlphabet[b2 & 0x3F] : kPad);
  }
  if (room > 0) *output = '\0';
}

std::string Base64Text(std::string_view bytes) {
  const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  const std::uint32_t encodedLength = 4 * (length / 3 + (length % 3 != 0 ? 1 : 0));
  std::string text(encodedLength, '\0');
  // outputSize == L: the full text and no NUL (std::string keeps its own).
  Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), length, text.data(),
               encodedLength);
  return text;
}

}  // namespace pellix
