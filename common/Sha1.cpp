#include "common/Sha1.h"

#include <cstring>

#include "common/Base64.h"

namespace pellix {

namespace {

constexpr std::uint32_t kBlockSize = 64;

// Byte order is spelled out so the code is the same on every host.
inline std::uint32_t LoadBe32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void StoreBe32(unsigned char* p, std::uint32_t x) {
  p[0] = static_cast<unsigned char>(x >> 24);
  p[1] = static_cast<unsigned char>(x >> 16);
  p[2] = static_cast<unsigned char>(x >> 8);
  p[3] = static_cast<unsigned char>(x);
}

inline std::uint32_t Rotl(std::uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

// FIPS 180-4 section 4.1.1 step functions, in forms that need fewer operations.
inline std::uint32_t Ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return ((y ^ z) & x) ^ z;
}
inline std::uint32_t Parity(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t Maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (z & (x | y));
}

constexpr std::uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                            0xC3D2E1F0};

// Five steps per pass: the roles of a..e rotate instead of the values moving.
#define PELLIX_SHA1_FIVE_STEPS(f, k, i)            \
  e += Rotl(a, 5) + f(b, c, d) + (k) + w[(i) + 0]; \
  b = Rotl(b, 30);                                 \
  d += Rotl(e, 5) + f(a, b, c) + (k) + w[(i) + 1]; \
  a = Rotl(a, 30);                                 \
  c += Rotl(d, 5) + f(e, a, b) + (k) + w[(i) + 2]; \
  e = Rotl(e, 30);                                 \
  b += Rotl(c, 5) + f(d, e, a) + (k) + w[(i) + 3]; \
  d = Rotl(d, 30);                                 \
  a += Rotl(b, 5) + f(c, d, e) + (k) + w[(i) + 4]; \
  c = Rotl(c, 30)

void Sha1Block(const unsigned char* block, std::uint32_t state[5]) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 20; i += 5) {
    PELLIX_SHA1_FIVE_STEPS(Ch, 0x5A827999u, i);
  }
  for (int i = 20; i < 40; i += 5) {
    PELLIX_SHA1_FIVE_STEPS(Parity, 0x6ED9EBA1u, i);
  }
  for (int i = 40; i < 60; i += 5) {
    PELLIX_SHA1_FIVE_STEPS(Maj, 0x8F1BBCDCu, i);
  }
  for (int i = 60; i < 80; i += 5) {
    PELLIX_SHA1_FIVE_STEPS(Parity, 0xCA62C1D6u, i);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef PELLIX_SHA1_FIVE_STEPS

inline void AddToByteCount(std::uint32_t length, Sha1Context& context) {
  context.byteCount[0] += length;
  if (context.byteCount[0] < length) ++context.byteCount[1];
}

}  // namespace

void Sha1Init(Sha1Context& context) {
  std::memcpy(context.state, kInitialState, sizeof kInitialState);
  context.byteCount[0] = 0;
  context.byteCount[1] = 0;
  context.bufferedLength = 0;
}

void Sha1ProcessBlocks(const unsigned char* input, std::uint32_t length, Sha1Context& context) {
  AddToByteCount(length, context);
  for (; length >= kBlockSize; length -= kBlockSize, input += kBlockSize) {
    Sha1Block(input, context.state);
  }
}

void Sha1Update(const unsigned char* input, std::uint32_t length, Sha1Context& context) {
  if (context.bufferedLength > 0) {
    // Top the buffer up to at most two blocks. A single full block stays
    // waiting: Sha1Final can still pad behind it without a second copy.
    const std::uint32_t room = sizeof context.buffer - context.bufferedLength;
    const std::uint32_t taken = length < room ? length : room;
    std::memcpy(context.buffer + context.bufferedLength, input, taken);
    context.bufferedLength += taken;
    input += taken;
    length -= taken;
    if (context.bufferedLength > kBlockSize) {
      const std::uint32_t hashed = context.bufferedLength & ~(kBlockSize - 1);
      Sha1ProcessBlocks(context.buffer, hashed, context);
      context.bufferedLength -= hashed;
      std::memmove(context.buffer, context.buffer + hashed, context.bufferedLength);
    }
  }
  if (length >= kBlockSize) {
    const std::uint32_t direct = length & ~(kBlockSize - 1);
    Sha1ProcessBlocks(input, direct, context);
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

void Sha1Final(Sha1Context& context, unsigned char digest[20]) {
  const std::uint32_t waiting = context.bufferedLength;
  AddToByteCount(waiting, context);
  const std::uint32_t span = waiting < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize;

  // FIPS 180-4 section 5.1.1: 0x80, zeros, then the length in bits, big-endian.
  context.buffer[waiting] = 0x80;
  std::memset(context.buffer + waiting + 1, 0, span - 8 - waiting - 1);
  StoreBe32(context.buffer + span - 8, (context.byteCount[1] << 3) | (context.byteCount[0] >> 29));
  StoreBe32(context.buffer + span - 4, context.byteCount[0] << 3);
  Sha1ProcessBlocks(context.buffer, span, context);

  for (int i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, context.state[i]);
}

void HmacSha1(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
              std::uint32_t messageLength, unsigned char mac[20]) {
  // RFC 2104 section 2: keys longer than the block are replaced by their hash.
  unsigned char keyDigest[20];
  if (keyLength > kBlockSize) {
    Sha1Context keyContext;
    Sha1Init(keyContext);
    Sha1Update(key, keyLength, keyContext);
    Sha1Final(keyContext, keyDigest);
    key = keyDigest;
    keyLength = sizeof keyDigest;
  }

  unsigned char pad[kBlockSize];
  unsigned char innerDigest[20];

  Sha1Context context;
  Sha1Init(context);
  std::memset(pad, 0x36, sizeof pad);
  for (std::uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  Sha1ProcessBlocks(pad, kBlockSize, context);
  Sha1Update(message, messageLength, context);
  Sha1Final(context, innerDigest);

  Sha1Init(context);
  std::memset(pad, 0x5C, sizeof pad);
  for (std::uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  Sha1ProcessBlocks(pad, kBlockSize, context);
  Sha1Update(innerDigest, sizeof innerDigest, context);
  Sha1Final(context, mac);
}

void HmacSha1Base64(const char* text, const char* key, char* output) {
  unsigned char mac[20];
  HmacSha1(reinterpret_cast<const unsigned char*>(key),
           static_cast<std::uint32_t>(std::strlen(key)),
           reinterpret_cast<const unsigned char*>(text),
           static_cast<std::uint32_t>(std::strlen(text)), mac);
  // 28 characters and the NUL; 64 is the room the callers' buffers always have.
  Base64Encode(mac, sizeof mac, output, 64);
}

}  // namespace pellix
