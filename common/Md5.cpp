#include "common/Md5.h"

#include <cstring>

#include "common/ByteOrder.h"

namespace pellix {

namespace {

// RFC 1321 section 3.4: T[i], the integer part of 4294967296 * abs(sin(i)).
constexpr std::uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The message word each step adds: k = i, 5i + 1, 3i + 5 and 7i (mod 16) in
// rounds 1 to 4.
constexpr unsigned char kWordOfStep[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  //
    1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,  //
    5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,   //
    0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};

// Each round's four rotation amounts, used in turn.
constexpr unsigned kShiftOfRound[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// RFC 1321 section 3.4 auxiliary functions; F and G in forms with one
// operation fewer.
struct RoundF {
  static std::uint32_t Apply(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((y ^ z) & x) ^ z;
  }
};
struct RoundG {
  static std::uint32_t Apply(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((x ^ y) & z) ^ y;
  }
};
struct RoundH {
  static std::uint32_t Apply(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
  }
};
struct RoundI {
  static std::uint32_t Apply(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
  }
};

// Sixteen steps of one round: a = b + ((a + f(b,c,d) + X[k] + T[i]) <<< s),
// the roles of a..d rotating after each step.
template <class Round>
inline void Md5Round(int round, const std::uint32_t x[16], std::uint32_t& a, std::uint32_t& b,
                     std::uint32_t& c, std::uint32_t& d) {
  for (int step = 16 * round; step < 16 * round + 16; ++step) {
    const std::uint32_t sum = a + Round::Apply(b, c, d) + x[kWordOfStep[step]] + kSineTable[step];
    a = d;
    d = c;
    c = b;
    b += Rotl(sum, kShiftOfRound[round][step & 3]);
  }
}

void Md5Transform(std::uint32_t state[4], const unsigned char block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Md5Round<RoundF>(0, x, a, b, c, d);
  Md5Round<RoundG>(1, x, a, b, c, d);
  Md5Round<RoundH>(2, x, a, b, c, d);
  Md5Round<RoundI>(3, x, a, b, c, d);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;

  // The work copy holds message words; do not leave them on the stack. The
  // volatile pointer keeps the compiler from dropping the stores as dead.
  volatile std::uint32_t* wipe = x;
  for (int i = 0; i < 16; ++i) wipe[i] = 0;
}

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
