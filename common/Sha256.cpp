/*
 * Computes SHA-256 and HMAC-SHA256 in the same shape as the SHA-1 code. A portable block function
 * and one on the x86 SHA instructions fold 64-byte blocks into eight state words, and
 * Sha256ProcessBlocks chooses between them on every call. The sha_family templates supply
 * buffering, padding and HMAC. A hash is Sha256Init, any number of Sha256Update calls, then one
 * Sha256Final.
 */
#include "common/Sha256.h"

#include <cstring>

#include "common/Base64.h"
#include "common/ByteOrder.h"
#include "common/ShaFamily.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELLIX_SHA256_X86 1
#endif

namespace pellix {

namespace {

using sha_family::kBlockSize;

// FIPS 180-4 section 4.1.2, Ch and Maj in forms that need fewer operations.
inline std::uint32_t Ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Bits of x choose between y (where x is 1) and z (where x is 0).
  return ((y ^ z) & x) ^ z;
}
inline std::uint32_t Maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // A bit is 1 wherever at least two of the three input bits are 1.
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

// Unlike the SHA-1 code, this builds the whole sixty-four-word schedule before the rounds.
void Sha256Block(const unsigned char* block, std::uint32_t state[8]) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    // For t = 16 this reads w[14], w[9], w[1] and w[0]. Unsigned addition wraps modulo 2^32, as
    // the standard requires.
    w[t] = SmallSigma1(w[t - 2]) + w[t - 7] + SmallSigma0(w[t - 15]) + w[t - 16];
  }

  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Eight rounds bring every role back to its variable.
  for (int t = 0; t < 64; t += 8) {
    // A round writes only d and h: d becomes the new E and h the new A. The next call therefore
    // passes h as a, and after eight calls every name is back in its role, which is why the loop
    // steps by eight.
    PELLIX_SHA256_ROUND(a, b, c, d, e, f, g, h, t);
    PELLIX_SHA256_ROUND(h, a, b, c, d, e, f, g, t + 1);
    PELLIX_SHA256_ROUND(g, h, a, b, c, d, e, f, t + 2);
    PELLIX_SHA256_ROUND(f, g, h, a, b, c, d, e, t + 3);
    PELLIX_SHA256_ROUND(e, f, g, h, a, b, c, d, t + 4);
    PELLIX_SHA256_ROUND(d, e, f, g, h, a, b, c, t + 5);
    PELLIX_SHA256_ROUND(c, d, e, f, g, h, a, b, t + 6);
    PELLIX_SHA256_ROUND(b, c, d, e, f, g, h, a, t + 7);
  }
  // The feed-forward into the chaining state.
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

}  // namespace

// Needed before the first Sha256Update and again after Sha256Final.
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

// Sixteen rounds; four runs cover all 64. In a group, each sha256rnds2 call does two rounds, the
// second on the upper two words of input, which the shuffle brings down. The constants come in
// with an aligned load, which relies on the 16-byte alignment of kRoundConstants. Group j's words
// are started by sha256msg1 at group j-3 and finished at j-1 with the alignr term and sha256msg2.
// Groups 0..3 use the loaded block, and 4..15 use computed words.
#define PELLIX_SHA256_NI_FOUR_GROUPS(g0) \
  PELLIX_SHA256_NI_GROUP(g0);            \
  PELLIX_SHA256_NI_GROUP((g0) + 1);      \
  PELLIX_SHA256_NI_GROUP((g0) + 2);      \
  PELLIX_SHA256_NI_GROUP((g0) + 3)

// Gives the same state as Sha256BlocksPortable, but only on a CPU with SHA, SSE4.1 and SSSE3, so
// it is reached only through Sha256BlocksAccelerated.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksShaNi(const unsigned char* blocks,
                                                                   std::uint32_t count,
                                                                   std::uint32_t state[8]) {
  // The instructions want the words as A,B,E,F and C,D,G,H, A and C in the top lanes.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The names below list lanes from the top lane down. The load puts state[0] in lane 0, so this
  // vector reads D,C,B,A.
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  // alignr takes A,B from the upper half of cdab and E,F from the upper half of efgh. The blend
  // then takes C,D from cdab and G,H from efgh.
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += kBlockSize) {
    // Kept for the feed-forward after the 64 rounds.
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      // Each 16-byte load is shuffled into four big-endian schedule words in the order the
      // instructions take.
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                byteSwap);
    }
    PELLIX_SHA256_NI_FOUR_GROUPS(0);
    PELLIX_SHA256_NI_FOUR_GROUPS(4);
    PELLIX_SHA256_NI_FOUR_GROUPS(8);
    PELLIX_SHA256_NI_FOUR_GROUPS(12);
    // Feed-forward, done lane by lane on the packed pairs.
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // These shuffles, the blend and the alignr undo the packing, so state[0..7] get A..H in memory
  // order again.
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
  // Set on the first call only. When it is false, state is untouched and the caller runs the
  // portable code.
  static const bool available = sha_family::CpuHasShaExtensions();
  if (!available) return false;
  Sha256BlocksShaNi(blocks, count, state);
  return true;
}

#else

bool Sha256BlocksAccelerated(const unsigned char*, std::uint32_t, std::uint32_t[8]) {
  return false;
}

#endif

// The byte count grows by length before hashing; Final builds the padded bit length from that
// count.
void Sha256ProcessBlocks(const unsigned char* input, std::uint32_t length, Sha256Context& context) {
  sha_family::ProcessBlocks(input, length, context, Sha256BlocksAccelerated, Sha256BlocksPortable);
}

void Sha256Update(const unsigned char* input, std::uint32_t length, Sha256Context& context) {
  sha_family::Update(input, length, context, Sha256ProcessBlocks);
}

void Sha256Final(Sha256Context& context, unsigned char digest[32]) {
  sha_family::Final(context, digest, Sha256ProcessBlocks);
}

// Keys longer than 64 bytes are first replaced by their SHA-256 digest inside sha_family::Hmac.
void HmacSha256(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
                std::uint32_t messageLength, unsigned char mac[32]) {
  sha_family::Hmac<32, Sha256Context>(key, keyLength, message, messageLength, mac, Sha256Init,
                                      Sha256ProcessBlocks);
}

// 32 bytes give ceil(32 / 3) = 11 groups of four characters: 44, the last one a padding '='.
void HmacSha256Base64(const unsigned char* text, std::uint32_t textLength, const unsigned char* key,
                      std::uint32_t keyLength, char* output) {
  unsigned char mac[32];
  HmacSha256(key, keyLength, text, textLength, mac);
  // 44 characters and the NUL.
  Base64Encode(mac, sizeof mac, output, 64);
}

}  // namespace pellix
