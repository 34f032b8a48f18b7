#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104). Proxy side only.

#include <cstdint>

namespace pellix {

struct Sha256Context {
  std::uint32_t state[8];      // chaining words A..H
  std::uint32_t byteCount[2];  // bytes handed to the block function, low word first
  std::uint32_t bufferedLength;
  unsigned char buffer[128];  // two blocks, so Sha256Final pads in place
};

void Sha256Init(Sha256Context& context);
void Sha256Update(const unsigned char* input, std::uint32_t length, Sha256Context& context);
// length is a multiple of 64; input may be context.buffer.
void Sha256ProcessBlocks(const unsigned char* input, std::uint32_t length, Sha256Context& context);
// The context is spent afterwards until the next Sha256Init.
void Sha256Final(Sha256Context& context, unsigned char digest[32]);

// The block function behind Sha256ProcessBlocks, applied to count 64-byte blocks.
// Sha256ProcessBlocks uses the SHA instructions of the CPU where it has them
// (Sha256BlocksAccelerated returns false and does nothing where it has not),
// else the portable code; both are exposed so tests can hold one against the other.
void Sha256BlocksPortable(const unsigned char* blocks, std::uint32_t count, std::uint32_t state[8]);
bool Sha256BlocksAccelerated(const unsigned char* blocks, std::uint32_t count,
                             std::uint32_t state[8]);

void HmacSha256(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
                std::uint32_t messageLength, unsigned char mac[32]);

// The Base64 text of HMAC-SHA256 of text under key: 44 characters and a NUL
// (output needs room for 45).
void HmacSha256Base64(const unsigned char* text, std::uint32_t textLength, const unsigned char* key,
                      std::uint32_t keyLength, char* output);

}  // namespace pellix
