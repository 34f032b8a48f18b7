#include "common/Sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PELLIX_SHA256_X86 1
#endif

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

inline std::uint32_t Rotr(std::uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

// FIPS 180-4 section 4.1.2, Ch and Maj in forms that need fewer operations.
inline std::uint32_t Ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return ((y ^ z) & x) ^ z;
}
inline std::uint32_t Maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (z & (x | y));
}
inline std::uint32_t BigSigma0(std::uint32_t x) {
  return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22);
}
inline std::uint32_t BigSigma1(std::uint32_t x) {
  return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25);
}
inline std::uint32_t SmallSigma0(std::uint32_t x) {
  return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3);
}
inline std::uint32_t SmallSigma1(std::uint32_t x) {
  return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10);
}

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// FIPS 180-4 section 4.2.2.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One round (FIPS 180-4 section 6.2.2 step 3): h becomes the new a and d the
// new e; the caller rotates the roles instead of moving the eight values.
#define PELLIX_SHA256_ROUND(a, b, c, d, e, f, g, h, t)             \
  h += BigSigma1(e) + Ch(e, f, g) + kRoundConstants[(t)] + w[(t)]; \
  d += h;                                                          \
  h += BigSigma0(a) + Maj(a, b, c)

void Sha256Block(const unsigned char* block, std::uint32_t state[8]) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    w[t] = SmallSigma1(w[t - 2]) + w[t - 7] + SmallSigma0(w[t - 15]) + w[t - 16];
  }

  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Eight rounds bring every role back to its variable.
  for (int t = 0; t < 64; t += 8) {
    PELLIX_SHA256_ROUND(a, b, c, d, e, f, g, h, t);
    PELLIX_SHA256_ROUND(h, a, b, c, d, e, f, g, t + 1);
    PELLIX_SHA256_ROUND(g, h, a, b, c, d, e, f, t + 2);
    PELLIX_SHA256_ROUND(f, g, h, a, b, c, d, e, t + 3);
    PELLIX_SHA256_ROUND(e, f, g, h, a, b, c, d, t + 4);
    PELLIX_SHA256_ROUND(d, e, f, g, h, a, b, c, t + 5);
    PELLIX_SHA256_ROUND(c, d, e, f, g, h, a, b, t + 6);
    PELLIX_SHA256_ROUND(b, c, d, e, f, g, h, a, t + 7);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#undef PELLIX_SHA256_ROUND

inline void AddToByteCount(std::uint32_t length, Sha256Context& context) {
  context.byteCount[0] += length;
  if (context.byteCount[0] < length) ++context.byteCount[1];
}

}  // namespace

void Sha256Init(Sha256Context& context) {
  std::memcpy(context.state, kInitialState, sizeof kInitialState);
  context.byteCount[0] = 0;
  context.byteCount[1] = 0;
  context.bufferedLength = 0;
}

void Sha256BlocksPortable(const unsigned char* blocks, std::uint32_t count,
                          std::uint32_t state[8]) {
  for (; count > 0; --count, blocks += kBlockSize) Sha256Block(blocks, state);
}

#ifdef PELLIX_SHA256_X86

namespace {

// The SHA extensions (SHA-NI) do two rounds per instruction; they also need
// SSSE3 for the byte shuffle and the word alignment and SSE4.1 for the blend.
bool CpuHasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// Four rounds g*4 .. g*4+3 (g a literal 0..15). msg[g % 4] holds schedule
// words 4g..4g+3; the groups ahead are advanced in the same pass:
// W[j] = sha256msg2(sha256msg1(W[j-4], W[j-3]) + alignr(W[j-1], W[j-2]), W[j-1]).
// sha256rnds2 takes C,D,G,H and A,B,E,F and returns the new A,B,E,F, so the
// two variables swap roles after the first pair of rounds and back after the second.
#define PELLIX_SHA256_NI_GROUP(g)                                                           \
  do {                                                                                      \
    const __m128i input = _mm_add_epi32(                                                    \
        msg[(g) % 4],                                                                       \
        _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * (g))));       \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);                                        \
    if ((g) >= 3 && (g) < 15) {                                                             \
      const __m128i sevenBack = _mm_alignr_epi8(msg[(g) % 4], msg[((g) + 3) % 4], 4);       \
      msg[((g) + 1) % 4] =                                                                  \
          _mm_sha256msg2_epu32(_mm_add_epi32(msg[((g) + 1) % 4], sevenBack), msg[(g) % 4]); \
    }                                                                                       \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(input, 0x0E));               \
    if ((g) >= 1 && (g) < 13) {                                                             \
      msg[((g) + 3) % 4] = _mm_sha256msg1_epu32(msg[((g) + 3) % 4], msg[(g) % 4]);          \
    }                                                                                       \
  } while (false)

#define PELLIX_SHA256_NI_FOUR_GROUPS(g0) \
  PELLIX_SHA256_NI_GROUP(g0);            \
  PELLIX_SHA256_NI_GROUP((g0) + 1);      \
  PELLIX_SHA256_NI_GROUP((g0) + 2);      \
  PELLIX_SHA256_NI_GROUP((g0) + 3)

__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksShaNi(const unsigned char* blocks,
                                                                   std::uint32_t count,
                                                                   std::uint32_t state[8]) {
  // The instructions want the words as A,B,E,F and C,D,G,H, A and C in the top lanes.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += kBlockSize) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                byteSwap);
    }
    PELLIX_SHA256_NI_FOUR_GROUPS(0);
    PELLIX_SHA256_NI_FOUR_GROUPS(4);
    PELLIX_SHA256_NI_FOUR_GROUPS(8);
    PELLIX_SHA256_NI_FOUR_GROUPS(12);
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef PELLIX_SHA256_NI_FOUR_GROUPS
#undef PELLIX_SHA256_NI_GROUP

}  // namespace

bool Sha256BlocksAccelerated(const unsigned char* blocks, std::uint32_t count,
                             std::uint32_t state[8]) {
  static const bool available = CpuHasShaExtensions();
  if (!available) return false;
  Sha256BlocksShaNi(blocks, count, state);
  return true;
}

#else

bool Sha256BlocksAccelerated(const unsigned char*, std::uint32_t, std::uint32_t[8]) {
  return false;
}

#endif

void Sha256ProcessBlocks(const unsigned char* input, std::uint32_t length, Sha256Context& context) {
  AddToByteCount(length, context);
  const std::uint32_t count = length / kBlockSize;
  if (!Sha256BlocksAccelerated(input, count, context.state)) {
    Sha256BlocksPortable(input, count, context.state);
  }
}

void Sha256Update(const unsigned char* input, std::uint32_t length, Sha256Context& context) {
  if (length == 0) return;  // input may then be null, which memcpy must not see
  if (context.bufferedLength > 0) {
    // Top the buffer up to at most two blocks. A single full block stays
    // waiting: Sha256Final can still pad behind it without a second copy.
    const std::uint32_t room = sizeof context.buffer - context.bufferedLength;
    const std::uint32_t taken = length < room ? length : room;
    std::memcpy(context.buffer + context.bufferedLength, input, taken);
    context.bufferedLength += taken;
    input += taken;
    length -= taken;
    if (context.bufferedLength > kBlockSize) {
      const std::uint32_t hashed = context.bufferedLength & ~(kBlockSize - 1);
      Sha256ProcessBlocks(context.buffer, hashed, context);
      context.bufferedLength -= hashed;
      std::memmove(context.buffer, context.buffer + hashed, context.bufferedLength);
    }
  }
  if (length >= kBlockSize) {
    const std::uint32_t direct = length & ~(kBlockSize - 1);
    Sha256ProcessBlocks(input, direct, context);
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

void Sha256Final(Sha256Context& context, unsigned char digest[32]) {
  const std::uint32_t waiting = context.bufferedLength;
  AddToByteCount(waiting, context);
  const std::uint32_t span = waiting < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize;

  // FIPS 180-4 section 5.1.1: 0x80, zeros, then the length in bits, big-endian.
  context.buffer[waiting] = 0x80;
  std::memset(context.buffer + waiting + 1, 0, span - 8 - waiting - 1);
  StoreBe32(context.buffer + span - 8, (context.byteCount[1] << 3) | (context.byteCount[0] >> 29));
  StoreBe32(context.buffer + span - 4, context.byteCount[0] << 3);
  Sha256ProcessBlocks(context.buffer, span, context);

  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, context.state[i]);
}

void HmacSha256(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
                std::uint32_t messageLength, unsigned char mac[32]) {
  // RFC 2104 section 2: keys longer than the block are replaced by their hash.
  unsigned char keyDigest[32];
  if (keyLength > kBlockSize) {
    Sha256Context keyContext;
    Sha256Init(keyContext);
    Sha256Update(key, keyLength, keyContext);
    Sha256Final(keyContext, keyDigest);
    key = keyDigest;
    keyLength = sizeof keyDigest;
  }

  unsigned char pad[kBlockSize];
  unsigned char innerDigest[32];

  Sha256Context context;
  Sha256Init(context);
  std::memset(pad, 0x36, sizeof pad);
  for (std::uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  Sha256ProcessBlocks(pad, kBlockSize, context);
  Sha256Update(message, messageLength, context);
  Sha256Final(context, innerDigest);

  Sha256Init(context);
  std::memset(pad, 0x5C, sizeof pad);
  for (std::uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  Sha256ProcessBlocks(pad, kBlockSize, context);
  Sha256Update(innerDigest, sizeof innerDigest, context);
  Sha256Final(context, mac);
}

}  // namespace pellix
