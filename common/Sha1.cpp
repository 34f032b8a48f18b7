/*
 * Computes SHA-1 and HMAC-SHA1. A portable block function and one built on the x86 SHA
 * instructions each fold 64-byte blocks into the five state words, and Sha1ProcessBlocks chooses
 * between them on every call. The shared sha_family templates add the buffering, padding and HMAC
 * around them. A hash is Sha1Init, any number of Sha1Update calls, then one Sha1Final; the Base64
 * helpers wrap HmacSha1 for callers that want text.
 */
#include "common/Sha1.h"

#include <cstring>

#include "common/Base64.h"
#include "common/ByteOrder.h"
#include "common/ShaFamily.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined only on x86, where the SHA-NI path and its CPU check are compiled in.
#define PELLIX_SHA1_X86 1
#endif

namespace pellix {

namespace {

using sha_family::kBlockSize;

// FIPS 180-4 section 4.1.1 step functions, in forms that need fewer operations.
inline std::uint32_t Ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Each bit of x picks the bit of y where it is 1 and of z where it is 0, without needing the
  // complement of x.
  return ((y ^ z) & x) ^ z;
}
inline std::uint32_t Parity(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t Maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // A bit is 1 wherever at least two of the three input bits are 1.
  return (x & y) | (z & (x | y));
}

constexpr std::uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                            0xC3D2E1F0};

// Word t of the message schedule (FIPS 180-4 section 6.1.2), kept in a
// rolling window of sixteen words instead of the full eighty.
#define PELLIX_SHA1_W(t)         \
  ((t) < 16 ? w[(t)]             \
            : (w[(t)&15] = Rotl( \
                   w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1)))

// Five steps: the roles of a..e rotate instead of the values moving.
#define PELLIX_SHA1_FIVE_STEPS(f, k, t)                        \
  e += Rotl(a, 5) + f(b, c, d) + (k) + PELLIX_SHA1_W((t));     \
  b = Rotl(b, 30);                                             \
  d += Rotl(e, 5) + f(a, b, c) + (k) + PELLIX_SHA1_W((t) + 1); \
  a = Rotl(a, 30);                                             \
  c += Rotl(d, 5) + f(e, a, b) + (k) + PELLIX_SHA1_W((t) + 2); \
  e = Rotl(e, 30);                                             \
  b += Rotl(c, 5) + f(d, e, a) + (k) + PELLIX_SHA1_W((t) + 3); \
  d = Rotl(d, 30);                                             \
  a += Rotl(b, 5) + f(c, d, e) + (k) + PELLIX_SHA1_W((t) + 4); \
  c = Rotl(c, 30)

// Twenty steps with one step function and constant; t is a literal so the
// schedule indexes fold to constants.
#define PELLIX_SHA1_TWENTY_STEPS(f, k, t) \
  PELLIX_SHA1_FIVE_STEPS(f, k, (t));      \
  PELLIX_SHA1_FIVE_STEPS(f, k, (t) + 5);  \
  PELLIX_SHA1_FIVE_STEPS(f, k, (t) + 10); \
  PELLIX_SHA1_FIVE_STEPS(f, k, (t) + 15)

// Folds one 64-byte block into state, computing schedule words as the steps reach them so only
// sixteen are live at once.
void Sha1Block(const unsigned char* block, std::uint32_t state[5]) {
  std::uint32_t w[16];
  // Words are read big-endian whatever the host's byte order.
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);

  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Each five-step run moves every role back one variable, so after five steps a..e hold A..E
  // again. Step t overwrites w[t & 15], which still holds W[t-16], and (t+13)&15, (t+8)&15 and
  // (t+2)&15 reach W[t-3], W[t-8] and W[t-14]: for t = 16 that is w[13] ^ w[8] ^ w[2] ^ w[0].
  PELLIX_SHA1_TWENTY_STEPS(Ch, 0x5A827999u, 0);
  PELLIX_SHA1_TWENTY_STEPS(Parity, 0x6ED9EBA1u, 20);
  PELLIX_SHA1_TWENTY_STEPS(Maj, 0x8F1BBCDCu, 40);
  PELLIX_SHA1_TWENTY_STEPS(Parity, 0xCA62C1D6u, 60);
  // The feed-forward: adding the working variables into the chaining state gives the input for the
  // next block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef PELLIX_SHA1_TWENTY_STEPS
#undef PELLIX_SHA1_FIVE_STEPS
#undef PELLIX_SHA1_W

}  // namespace

// Needed before the first Sha1Update and again after Sha1Final; the zeroed count and buffer length
// start a fresh message.
void Sha1Init(Sha1Context& context) {
  std::memcpy(context.state, kInitialState, sizeof kInitialState);
  context.byteCount[0] = 0;
  context.byteCount[1] = 0;
  context.bufferedLength = 0;
}

void Sha1BlocksPortable(const unsigned char* blocks, std::uint32_t count, std::uint32_t state[5]) {
  for (; count > 0; --count, blocks += kBlockSize) Sha1Block(blocks, state);
}

#ifdef PELLIX_SHA1_X86

namespace {

// Four steps g*4 .. g*4+3 (g a literal 0..19). msg[g % 4] holds schedule words
// 4g..4g+3; the schedule of the groups ahead is advanced in the same pass:
// W[j] = sha1msg2(sha1msg1(W[j-4], W[j-3]) ^ W[j-2], W[j-1]).
#define PELLIX_SHA1_NI_GROUP(g)                                                            \
  do {                                                                                     \
    const __m128i input =                                                                  \
        (g) == 0 ? _mm_add_epi32(e, msg[0]) : _mm_sha1nexte_epu32(previous, msg[(g) % 4]); \
    previous = abcd;                                                                       \
    abcd = _mm_sha1rnds4_epu32(abcd, input, (g) / 5);                                      \
    if ((g) >= 3 && (g) < 19)                                                              \
      msg[((g) + 1) % 4] = _mm_sha1msg2_epu32(msg[((g) + 1) % 4], msg[(g) % 4]);           \
    if ((g) >= 2 && (g) < 18)                                                              \
      msg[((g) + 2) % 4] = _mm_xor_si128(msg[((g) + 2) % 4], msg[(g) % 4]);                \
    if ((g) >= 1 && (g) < 17)                                                              \
      msg[((g) + 3) % 4] = _mm_sha1msg1_epu32(msg[((g) + 3) % 4], msg[(g) % 4]);           \
  } while (false)

// Five groups, twenty steps: one step function (g0 / 5) throughout.
#define PELLIX_SHA1_NI_FIVE_GROUPS(g0) \
  PELLIX_SHA1_NI_GROUP(g0);            \
  PELLIX_SHA1_NI_GROUP((g0) + 1);      \
  PELLIX_SHA1_NI_GROUP((g0) + 2);      \
  PELLIX_SHA1_NI_GROUP((g0) + 3);      \
  PELLIX_SHA1_NI_GROUP((g0) + 4)

// Gives the same state as Sha1BlocksPortable, but only on a CPU with SHA, SSE4.1 and SSSE3, so it
// is called only through the check in Sha1BlocksAccelerated.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlocksShaNi(const unsigned char* blocks,
                                                                 std::uint32_t count,
                                                                 std::uint32_t state[5]) {
  // Lanes hold words most significant first: A in lane 3, E alone in lane 3.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // Reversing the four words puts A in the top lane, where sha1rnds4 wants it.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E rides alone in lane 3 with the other lanes zero; that is the lane sha1nexte adds.
  __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; count > 0; --count, blocks += kBlockSize) {
    const __m128i abcdBefore = abcd;
    const __m128i eBefore = e;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                byteSwap);
    }
    // Group 0 adds E directly; each later group has sha1nexte derive its E from the A saved here
    // by the group before.
    __m128i previous = abcd;
    // Groups 0..19 cover steps 0..79, and g / 5 is the function selector 0..3 for sha1rnds4. The
    // words of group j are started with sha1msg1 at group j-3, xored at j-2 and finished with
    // sha1msg2 at j-1. Groups 0..3 use the loaded block; groups 4..19 use the computed words.
    PELLIX_SHA1_NI_FIVE_GROUPS(0);
    PELLIX_SHA1_NI_FIVE_GROUPS(5);
    PELLIX_SHA1_NI_FIVE_GROUPS(10);
    PELLIX_SHA1_NI_FIVE_GROUPS(15);
    // The E after step 79 follows from the last saved A; sha1nexte rotates it and adds the saved
    // E, which is E's feed-forward.
    e = _mm_sha1nexte_epu32(previous, eBefore);
    abcd = _mm_add_epi32(abcd, abcdBefore);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

#undef PELLIX_SHA1_NI_FIVE_GROUPS
#undef PELLIX_SHA1_NI_GROUP

}  // namespace

// Returns false and leaves state untouched when the CPU lacks the extensions, so the caller runs
// the portable code. The static is set on the first call only, so the CPUID probe is not repeated.
bool Sha1BlocksAccelerated(const unsigned char* blocks, std::uint32_t count,
                           std::uint32_t state[5]) {
  static const bool available = sha_family::CpuHasShaExtensions();
  if (!available) return false;
  Sha1BlocksShaNi(blocks, count, state);
  return true;
}

#else

bool Sha1BlocksAccelerated(const unsigned char*, std::uint32_t, std::uint32_t[5]) {
  return false;
}

#endif

// The byte count grows by length before hashing; Final builds the padded bit length from that
// count.
void Sha1ProcessBlocks(const unsigned char* input, std::uint32_t length, Sha1Context& context) {
  sha_family::ProcessBlocks(input, length, context, Sha1BlocksAccelerated, Sha1BlocksPortable);
}

void Sha1Update(const unsigned char* input, std::uint32_t length, Sha1Context& context) {
  sha_family::Update(input, length, context, Sha1ProcessBlocks);
}

void Sha1Final(Sha1Context& context, unsigned char digest[20]) {
  sha_family::Final(context, digest, Sha1ProcessBlocks);
}

void HmacSha1(const unsigned char* key, std::uint32_t keyLength, const unsigned char* message,
              std::uint32_t messageLength, unsigned char mac[20]) {
  sha_family::Hmac<20, Sha1Context>(key, keyLength, message, messageLength, mac, Sha1Init,
                                    Sha1ProcessBlocks);
}

// A 20-byte MAC is ceil(20 / 3) = 7 groups of four characters, 28 in all.
void HmacSha1Base64(const unsigned char* text, std::uint32_t textLength, const unsigned char* key,
                    std::uint32_t keyLength, char* output) {
  unsigned char mac[20];
  HmacSha1(key, keyLength, text, textLength, mac);
  // 28 characters and the NUL; 64 is the room the callers' buffers always have.
  Base64Encode(mac, sizeof mac, output, 64);
}

// strlen stops at the first NUL, so this overload cannot pass a NUL inside text or key; the
// counted overload can.
void HmacSha1Base64(const char* text, const char* key, char* output) {
  HmacSha1Base64(reinterpret_cast<const unsigned char*>(text),
                 static_cast<std::uint32_t>(std::strlen(text)),
                 reinterpret_cast<const unsigned char*>(key),
                 static_cast<std::uint32_t>(std::strlen(key)), output);
}

}  // namespace pellix
