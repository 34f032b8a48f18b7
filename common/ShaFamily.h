#pragma once
// What SHA-1 and SHA-256 share (FIPS 180-4 section 5): 64-byte blocks, the
// buffering in front of the block function, the padding that ends in the
// message length in bits, big-endian, and HMAC over either (RFC 2104). The
// contexts (Sha1Context, Sha256Context) have the same fields; only the block
// function and the number of state words differ. Internal to common/.

#include <cstdint>
#include <cstring>

#include "common/ByteOrder.h"

namespace pellix::sha_family {

inline constexpr std::uint32_t kBlockSize = 64;

// Whether the CPU has the SHA extensions (and the SSSE3 and SSE4.1 their code
// needs); false off x86.
bool CpuHasShaExtensions();

template <class Context>
void AddToByteCount(std::uint32_t length, Context& context) {
  context.byteCount[0] += length;
  if (context.byteCount[0] < length) ++context.byteCount[1];
}

// processBlocks(input, length, context): length a multiple of kBlockSize.
template <class Context, class ProcessBlocks>
void Update(const unsigned char* input, std::uint32_t length, Context& context,
            ProcessBlocks processBlocks) {
  if (length == 0) return;  // input may then be null, which memcpy must not see
  if (context.bufferedLength > 0) {
    // Top the buffer up to at most two blocks. A single full block stays
    // waiting: Final can still pad behind it without a second copy.
    const std::uint32_t room = sizeof context.buffer - context.bufferedLength;
    const std::uint32_t taken = length < room ? length : room;
    std::memcpy(context.buffer + context.bufferedLength, input, taken);
    context.bufferedLength += taken;
    input += taken;
    length -= taken;
    if (context.bufferedLength > kBlockSize) {
      const std::uint32_t hashed = context.bufferedLength & ~(kBlockSize - 1);
      processBlocks(context.buffer, hashed, context);
      context.bufferedLength -= hashed;
      std::memmove(context.buffer, context.buffer + hashed, context.bufferedLength);
    }
  }
  if (length >= kBlockSize) {
    const std::uint32_t direct = length & ~(kBlockSize - 1);
    processBlocks(input, direct, context);
    input += direct;
    length -= direct;
  }
  if (length > 0) {
    // The buffer is empty here: either the step above took all the input or
    // it emptied the buffer.
    std::memcpy(context.buffer, input, length);
    context.bufferedLength = length;
  }
}

// Writes the state words of the finished hash, big-endian, into digest.
template <class Context, class ProcessBlocks>
void Final(Context& context, unsigned char* digest, ProcessBlocks processBlocks) {
  const std::uint32_t waiting = context.bufferedLength;
  AddToByteCount(waiting, context);
  const std::uint32_t span = waiting < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize;

  // FIPS 180-4 section 5.1.1: 0x80, zeros, then the length in bits, big-endian.
  context.buffer[waiting] = 0x80;
  std::memset(context.buffer + waiting + 1, 0, span - 8 - waiting - 1);
  StoreBe32(context.buffer + span - 8, (context.byteCount[1] << 3) | (context.byteCount[0] >> 29));
  StoreBe32(context.buffer + span - 4, context.byteCount[0] << 3);
  processBlocks(context.buffer, span, context);

  constexpr std::size_t kWords = sizeof context.state / sizeof context.state[0];
  for (std::size_t i = 0; i < kWords; ++i) StoreBe32(digest + 4 * i, context.state[i]);
}

// Counts the bytes and runs the CPU's SHA instructions where it has them,
// else the portable block function, over length / kBlockSize blocks.
template <class Context, class Accelerated, class Portable>
void ProcessBlocks(const unsigned char* input, std::uint32_t length, Context& context,
                   Accelerated accelerated, Portable portable) {
  AddToByteCount(length, context);
  const std::uint32_t count = length / kBlockSize;
  if (!accelerated(input, count, context.state)) portable(input, count, context.state);
}

// HMAC (RFC 2104) over one of the hashes, given its Init and ProcessBlocks;
// mac gets DigestSize bytes.
template <std::size_t DigestSize, class Context, class Init, class Process>
void Hmac(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
          std::uint32_t messageLength, unsigned char* mac, Init init, Process processBlocks) {
  Context context;
  // Section 2: keys longer than the block are replaced by their hash.
  unsigned char keyDigest[DigestSize];
  if (keyLength > kBlockSize) {
    init(context);
    Update(key, keyLength, context, processBlocks);
    Final(context, keyDigest, processBlocks);
    key = keyDigest;
    keyLength = sizeof keyDigest;
  }

  unsigned char pad[kBlockSize];
  unsigned char innerDigest[DigestSize];

  init(context);
  std::memset(pad, 0x36, sizeof pad);
  for (std::uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  processBlocks(pad, kBlockSize, context);
  Update(message, messageLength, context, processBlocks);
  Final(context, innerDigest, processBlocks);

  init(context);
  std::memset(pad, 0x5C, sizeof pad);
  for (std::uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  processBlocks(pad, kBlockSize, context);
  Update(innerDigest, sizeof innerDigest, context, processBlocks);
  Final(context, mac, processBlocks);
}

}  // namespace pellix::sha_family
