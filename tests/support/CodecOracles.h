#pragma once
// The codecs' independent checks: byte and hex helpers, message splitting, and
// OpenSSL as the oracle for Base64 (RFC 4648), MD5, SHA-1, SHA-256 and HMAC.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::test {

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Varied bytes for length cases, so a misplaced byte changes the digest.
inline Bytes PatternBytes(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
  return bytes;
}

inline std::string Hex(const unsigned char* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0x0F];
  }
  return hex;
}

// Fixed seed: a failure names a length and a split that can be replayed.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}

  std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : engine_() % bound; }

  Bytes RandomBytes(std::size_t length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<unsigned char>(engine_() >> 24);
    return bytes;
  }

  // Piece lengths summing to total, one to six pieces, empty pieces allowed.
  std::vector<std::size_t> RandomPieces(std::size_t total) {
    const std::size_t cuts = Below(6);
    std::vector<std::size_t> positions{0, total};
    for (std::size_t i = 0; i < cuts; ++i) positions.push_back(Below(total + 1));
    std::sort(positions.begin(), positions.end());
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i < positions.size(); ++i) {
      pieces.push_back(positions[i] - positions[i - 1]);
    }
    return pieces;
  }

 private:
  std::mt19937 engine_;
};

inline std::string PiecesText(const std::vector<std::size_t>& pieces) {
  std::string text;
  for (std::size_t piece : pieces) {
    if (!text.empty()) text += '+';
    text += std::to_string(piece);
  }
  return text;
}

// The splits every vector must survive: one piece, two pieces at every
// offset, and one byte at a time.
inline std::vector<std::vector<std::size_t>> EverySplit(std::size_t total) {
  std::vector<std::vector<std::size_t>> splits{{total}};
  for (std::size_t cut = 0; cut <= total; ++cut) splits.push_back({cut, total - cut});
  splits.push_back(std::vector<std::size_t>(total, 1));
  return splits;
}

// Feeds data piece by piece through update(pointer, length).
template <typename Update>
void FeedPieces(const Bytes& data, const std::vector<std::size_t>& pieces, Update update) {
  std::size_t offset = 0;
  for (std::size_t piece : pieces) {
    update(data.data() + offset, static_cast<std::uint32_t>(piece));
    offset += piece;
  }
}

inline std::string OpenSslDigestHex(const EVP_MD* md, const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  return Hex(digest, length);
}

// The MD5 of a text in 32 lower-case hexadecimal digits, as md5sum prints it.
inline std::string OpenSslMd5Hex(std::string_view text) {
  return OpenSslDigestHex(EVP_md5(), ToBytes(text));
}

// The MAC's bytes.
inline std::string OpenSslHmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  // Never a null pointer, not even for no bytes.
  static const char kNoBytes[1] = {0};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.empty() ? kNoBytes : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.empty() ? kNoBytes : message.data()),
       message.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

inline std::string OpenSslHmacHex(const EVP_MD* md, const Bytes& key, const Bytes& message) {
  const std::string mac =
      OpenSslHmac(md, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                  std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

inline std::string OpenSslHmacSha1Hex(const Bytes& key, const Bytes& message) {
  return OpenSslHmacHex(EVP_sha1(), key, message);
}

// Base64 with padding, no line breaks.
inline std::string OpenSslBase64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace pellix::test
