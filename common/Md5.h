#pragma once
// MD5 (RFC 1321) and its lower-case hexadecimal digest text.

#include <cstdint>
#include <string>

namespace pellix {

struct Md5Context {
  std::uint32_t state[4];  // chaining words A..D
  std::uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const unsigned char* input, std::uint32_t length);
// Writes the digest, then zeroes the whole context.
void Md5Final(unsigned char digest[16], Md5Context& context);

// 32 lower-case hexadecimal digits of the MD5 of the bytes before the first NUL of text.
std::string Md5Hex(const char* text);

}  // namespace pellix
