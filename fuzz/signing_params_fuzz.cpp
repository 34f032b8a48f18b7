// Fuzzes the parameter part of the signature base string (RFC 5849 section
// 3.4.1.3) against a reading of the RFC written here as plainly as possible.
//
// Input: the first byte picks the signature method; the rest is the query up
// to the first "\n" and the form body after it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oauth/Signing.h"

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 5849 section 3.6.
std::string Encode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte, any other
// "%" stands for itself.
std::string Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Split at "&", then at the first "="; the text ends at a NUL, empty pieces
// are no parameters, and oauth_signature never signs itself.
void Collect(std::string_view text, Pairs& pairs) {
  text = text.substr(0, text.find('\0'));
  std::string piece;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&') {
      piece += text[i];
      continue;
    }
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const std::string name = Decode(piece.substr(0, equals));
      const std::string value =
          equals == std::string::npos ? std::string() : Decode(piece.substr(equals + 1));
      if (name != "oauth_signature") pairs.emplace_back(Encode(name), Encode(value));
    }
    piece.clear();
  }
}

void Fail(const char* what, const std::string& ours, const std::string& expected) {
  std::fprintf(stderr, "%s differ\n ours:     %s\n expected: %s\n", what, ours.c_str(),
               expected.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pellix::SignatureMethod methods[] = {pellix::SignatureMethod::HmacSha1,
                                             pellix::SignatureMethod::HmacSha256,
                                             pellix::SignatureMethod::Plaintext};
  const pellix::SignatureMethod method = methods[data[0] % 3];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t newline = input.find('\n');
  const std::string_view query = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const pellix::OAuthParameters oauth{"ck", "n0nce", "1318622958", "tok", method};
  Pairs pairs = {{"oauth_consumer_key", "ck"},
                 {"oauth_nonce", "n0nce"},
                 {"oauth_signature_method", std::string(pellix::SignatureMethodName(method))},
                 {"oauth_timestamp", "1318622958"},
                 {"oauth_token", "tok"},
                 {"oauth_version", "1.0"}};
  Collect(query, pairs);
  Collect(body, pairs);
  std::sort(pairs.begin(), pairs.end());
  std::string normalized;
  for (const auto& [name, value] : pairs) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + "=" + value;
  }

  const std::string ours = pellix::NormalizedParameterString(oauth, query, body);
  if (ours != normalized) Fail("normalized parameters", ours, normalized);

  // Neither "POST" nor the encoded URL holds an "&": the parameters follow the second one.
  const std::string base = pellix::SignatureBaseString(
      pellix::RequestToSign{"POST", "https://api.example.com/1.1/x.json", query, body}, oauth);
  const std::size_t second = base.find('&', base.find('&') + 1);
  if (second == std::string::npos) Fail("base string shape", base, "two '&'");
  const std::string expected = Encode(normalized);
  if (base.compare(second + 1, std::string::npos, expected) != 0) {
    Fail("base string parameters", base.substr(second + 1), expected);
  }
  return 0;
}
