#pragma once
// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104). Proxy side only.

#include <cstdint>

namespace pellix {

struct Sha1Context {
  std::uint32_t state[5];      // chaining words A..E
  std::uint32_t byteCount[2];  // bytes handed to the block function, low word first
  std::uint32_t bufferedLength;
  unsigned char buffer[128];  // two blocks, so Sha1Final pads in place
};

void Sha1Init(Sha1Context& context);
void Sha1Update(const unsigned char* input, std::uint32_t length, Sha1Context& context);
// length is a multiple of 64; input may be context.buffer.
void Sha1ProcessBlocks(const unsigned char* input, std::uint32_t length, Sha1Context& context);
// The context is spent afterwards until the next Sha1Init.
void Sha1Final(Sha1Context& context, unsigned char digest[20]);

// The block function behind Sha1ProcessBlocks, applied to count 64-byte blocks.
// Sha1ProcessBlocks uses the SHA instructions of the CPU where it has them
// (Sha1BlocksAccelerated returns false and does nothing where it has not),
// else the portable code; both are exposed so tests can hold one against the other.
void Sha1BlocksPortable(const unsigned char* blocks, std::uint32_t count, std::uint32_t state[5]);
bool Sha1BlocksAccelerated(const unsigned char* blocks, std::uint32_t count,
                           std::uint32_t state[5]);

void HmacSha1(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
              std::uint32_t messageLength, unsigned char mac[20]);

// text and key are NUL-terminated; writes the 28 Base64 characters of the MAC and a NUL
// (output needs room for 29).
void HmacSha1Base64(const char* text, const char* key, char* output);
// The same over counted bytes, NULs included.
void HmacSha1Base64(const unsigned char* text, std::uint32_t textLength, const unsigned char* key,
                    std::uint32_t keyLength, char* output);

}  // namespace pellix
