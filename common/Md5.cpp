#include "common/Md5.h"

#include <cstring>

namespace pellix {

namespace {

inline std::uint32_t LoadLe32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void StoreLe32(unsigned char* p, std::uint32_t x) {
  p[0] = static_cast<unsigned char>(x);
  p[1] = static_cast<unsigned char>(x >> 8);
  p[2] = static_cast<unsigned char>(x >> 16);
  p[3] = static_cast<unsigned char>(x >> 24);
}

inline std::uint32_t Rotl(std::uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

// RFC 1321 section 3.4 auxiliary functions; F in a form with one operation fewer.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return ((y ^ z) & x) ^ z;
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

// One step of RFC 1321: a = b + ((a + f(b,c,d) + X[k] + T[i]) <<< s).
#define PELLIX_MD5_STEP(f, a, b, c, d, xk, s, t) \
  a += f(b, c, d) + (xk) + (t);                  \
  a = Rotl(a, s) + (b)

#define PELLIX_MD5_STEP_F(a, b, c, d, xk, s, t) PELLIX_MD5_STEP(F, a, b, c, d, xk, s, t)
#define PELLIX_MD5_STEP_H(a, b, c, d, xk, s, t) PELLIX_MD5_STEP(H, a, b, c, d, xk, s, t)
#define PELLIX_MD5_STEP_I(a, b, c, d, xk, s, t) PELLIX_MD5_STEP(I, a, b, c, d, xk, s, t)
// G(b,c,d) = (b & d) | (c & ~d): the two terms share no bit, so they may be
// added one by one, and the one without b need not wait for the previous step.
#define PELLIX_MD5_STEP_G(a, b, c, d, xk, s, t) \
  a += ((c) & ~(d)) + (xk) + (t);               \
  a += (b) & (d);                               \
  a = Rotl(a, s) + (b)

// Four steps with the roles of a..d rotating, as the RFC writes its rounds.
#define PELLIX_MD5_FOUR_STEPS(step, k0, k1, k2, k3, s0, s1, s2, s3, t0, t1, t2, t3) \
  step(a, b, c, d, x[k0], s0, t0);                                                  \
  step(d, a, b, c, x[k1], s1, t1);                                                  \
  step(c, d, a, b, x[k2], s2, t2);                                                  \
  step(b, c, d, a, x[k3], s3, t3)

// Each round keeps its function and its four rotation amounts (RFC 1321 section 3.4).
#define PELLIX_MD5_ROUND1(k0, k1, k2, k3, t0, t1, t2, t3) \
  PELLIX_MD5_FOUR_STEPS(PELLIX_MD5_STEP_F, k0, k1, k2, k3, 7, 12, 17, 22, t0, t1, t2, t3)
#define PELLIX_MD5_ROUND2(k0, k1, k2, k3, t0, t1, t2, t3) \
  PELLIX_MD5_FOUR_STEPS(PELLIX_MD5_STEP_G, k0, k1, k2, k3, 5, 9, 14, 20, t0, t1, t2, t3)
#define PELLIX_MD5_ROUND3(k0, k1, k2, k3, t0, t1, t2, t3) \
  PELLIX_MD5_FOUR_STEPS(PELLIX_MD5_STEP_H, k0, k1, k2, k3, 4, 11, 16, 23, t0, t1, t2, t3)
#define PELLIX_MD5_ROUND4(k0, k1, k2, k3, t0, t1, t2, t3) \
  PELLIX_MD5_FOUR_STEPS(PELLIX_MD5_STEP_I, k0, k1, k2, k3, 6, 10, 15, 21, t0, t1, t2, t3)

void Md5Transform(std::uint32_t state[4], const unsigned char block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  PELLIX_MD5_ROUND1(0, 1, 2, 3, 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee);
  PELLIX_MD5_ROUND1(4, 5, 6, 7, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501);
  PELLIX_MD5_ROUND1(8, 9, 10, 11, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be);
  PELLIX_MD5_ROUND1(12, 13, 14, 15, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821);

  PELLIX_MD5_ROUND2(1, 6, 11, 0, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa);
  PELLIX_MD5_ROUND2(5, 10, 15, 4, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8);
  PELLIX_MD5_ROUND2(9, 14, 3, 8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed);
  PELLIX_MD5_ROUND2(13, 2, 7, 12, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a);

  PELLIX_MD5_ROUND3(5, 8, 11, 14, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c);
  PELLIX_MD5_ROUND3(1, 4, 7, 10, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70);
  PELLIX_MD5_ROUND3(13, 0, 3, 6, 0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05);
  PELLIX_MD5_ROUND3(9, 12, 15, 2, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665);

  PELLIX_MD5_ROUND4(0, 7, 14, 5, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039);
  PELLIX_MD5_ROUND4(12, 3, 10, 1, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1);
  PELLIX_MD5_ROUND4(8, 15, 6, 13, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1);
  PELLIX_MD5_ROUND4(4, 11, 2, 9, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;

  // The work copy holds message words; do not leave them on the stack. The
  // volatile pointer keeps the compiler from dropping the stores as dead.
  volatile std::uint32_t* wipe = x;
  for (int i = 0; i < 16; ++i) wipe[i] = 0;
}

#undef PELLIX_MD5_ROUND4
#undef PELLIX_MD5_ROUND3
#undef PELLIX_MD5_ROUND2
#undef PELLIX_MD5_ROUND1
#undef PELLIX_MD5_FOUR_STEPS
#undef PELLIX_MD5_STEP_I
#undef PELLIX_MD5_STEP_H
#undef PELLIX_MD5_STEP_G
#undef PELLIX_MD5_STEP_F
#undef PELLIX_MD5_STEP

constexpr unsigned char kPadding[64] = {0x80};

}  // namespace

void Md5Init(Md5Context& context) {
  context.count[0] = 0;
  context.count[1] = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
}

void Md5Update(Md5Context& context, const unsigned char* input, std::uint32_t length) {
  if (length == 0) return;  // input may then be null, which memcpy must not see
  const std::uint32_t index = (context.count[0] >> 3) & 0x3F;

  const std::uint32_t bits = length << 3;
  context.count[0] += bits;
  if (context.count[0] < bits) ++context.count[1];
  context.count[1] += length >> 29;

  const std::uint32_t partLength = 64 - index;
  std::uint32_t i = 0;
  if (length >= partLength) {
    std::memcpy(context.buffer + index, input, partLength);
    Md5Transform(context.state, context.buffer);
    for (i = partLength; i + 63 < length; i += 64) Md5Transform(context.state, input + i);
    std::memcpy(context.buffer, input + i, length - i);
  } else {
    std::memcpy(context.buffer + index, input, length);
  }
}

void Md5Final(unsigned char digest[16], Md5Context& context) {
  unsigned char bitCount[8];
  StoreLe32(bitCount, context.count[0]);
  StoreLe32(bitCount + 4, context.count[1]);

  // RFC 1321 sections 3.1 and 3.2: pad to 56 mod 64, then the 64-bit length.
  const std::uint32_t index = (context.count[0] >> 3) & 0x3F;
  const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, kPadding, padLength);
  Md5Update(context, bitCount, sizeof bitCount);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context.state[i]);
  std::memset(&context, 0, sizeof context);
}

std::string Md5Hex(const char* text) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, reinterpret_cast<const unsigned char*>(text),
            static_cast<std::uint32_t>(std::strlen(text)));
  unsigned char digest[16];
  Md5Final(digest, context);

  // Same text as "%02x" per byte: lower case, always two digits.
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex(32, '\0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace pellix
