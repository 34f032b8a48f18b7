// Fuzzes the codecs over the input's bytes.
//
// Base64: the text equals OpenSSL's EVP_EncodeBlock; given an output buffer of
// every size from 0 to L + 1 (L the whole text's length, the buffer allocated
// to exactly that size so ASan sees any write past it), Base64Encode writes the
// text's first min(size, L) characters and a NUL only when size > L.
//
// Percent-encoding: the output holds only unreserved bytes and "%XX" in upper
// case, decodes to the input up to its first NUL, and with dropOthers is the
// input's unreserved bytes; the form decoder's output decodes to what a plain
// form decoder written here makes of the input.
//
// Text: a valid UTF-8 input re-encodes code point by code point to itself;
// JsonString and XmlText of any input are valid UTF-8, JsonString is quoted
// with no raw control byte or unescaped quote, and XmlText holds no raw '<',
// '>', CR, LF or control byte but the tab.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/Base64.h"
#include "common/TextCodec.h"
#include "oauth/PercentEncode.h"

namespace {

// Output sizes are tried one by one on at most this many input bytes: each try
// costs the whole text.
constexpr std::size_t kSizeSweepInput = 512;

// Stops the run, naming the rule that failed.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "codecs: %s\n", rule);
  std::abort();
}

std::string OpenSslBase64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  Check(length >= 0, "OpenSSL refused to encode");
  text.resize(static_cast<std::size_t>(length));
  return text;
}

void CheckBase64(std::string_view bytes) {
  const std::string expected = OpenSslBase64(bytes);
  Check(pellix::Base64Text(bytes) == expected, "Base64Text differs from OpenSSL");

  const std::string_view swept = bytes.substr(0, kSizeSweepInput);
  const std::string text = OpenSslBase64(swept);
  const std::size_t length = text.size();
  const auto* input = reinterpret_cast<const unsigned char*>(swept.data());
  for (std::size_t size = 0; size <= length + 1; ++size) {
    const std::unique_ptr<char[]> output(new char[size]);
    std::memset(output.get(), 0x7F, size);
    pellix::Base64Encode(input, static_cast<std::uint32_t>(swept.size()), output.get(),
                         static_cast<std::uint32_t>(size));
    const std::size_t written = std::min(size, length);
    Check(std::string_view(output.get(), written) == std::string_view(text).substr(0, written),
          "Base64Encode wrote other text than OpenSSL's");
    if (size > length) Check(output[length] == '\0', "Base64Encode wrote no NUL after the text");
  }
}

bool Unreserved(char c) {
  return pellix::UnreservedChars.find(c) != std::string_view::npos;
}

int HexDigit(char c, bool upperOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes percent-encoded text, stopping on anything but unreserved bytes and
// "%XX" in upper case.
std::string DecodeStrict(std::string_view encoded) {
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (Unreserved(encoded[i])) {
      bytes += encoded[i];
      continue;
    }
    Check(encoded[i] == '%' && i + 2 < encoded.size(), "a byte neither unreserved nor escaped");
    const int high = HexDigit(encoded[i + 1], true);
    const int low = HexDigit(encoded[i + 2], true);
    Check(high >= 0 && low >= 0, "an escape without two upper-case hex digits");
    const char byte = static_cast<char>(high * 16 + low);
    // Only what must be escaped is.
    Check(!Unreserved(byte), "an unreserved byte escaped");
    bytes += byte;
    i += 2;
  }
  return bytes;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte in either
// case of hex, any other "%" itself.
std::string DecodeForm(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1], false) >= 0 &&
               HexDigit(text[i + 2], false) >= 0) {
      bytes += static_cast<char>(HexDigit(text[i + 1], false) * 16 + HexDigit(text[i + 2], false));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

void CheckPercentEncoding(std::string_view bytes) {
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  const std::string encoded = pellix::PercentEncode(bytes, false);
  Check(DecodeStrict(encoded) == text, "PercentEncode does not decode to its input");

  std::string unreserved;
  for (char c : text) {
    if (Unreserved(c)) unreserved += c;
  }
  Check(pellix::PercentEncode(bytes, true) == unreserved,
        "dropOthers does not give the unreserved bytes");

  // The appending forms keep what the output held.
  std::string appended = "%";
  pellix::PercentEncode(bytes, appended, false);
  Check(appended == "%" + encoded, "the appending PercentEncode lost the output's text");

  std::string form = "%";
  pellix::PercentEncodeFormComponent(bytes, form);
  Check(form.front() == '%', "PercentEncodeFormComponent lost the output's text");
  Check(DecodeStrict(std::string_view(form).substr(1)) == DecodeForm(bytes),
        "PercentEncodeFormComponent does not decode to the form's bytes");
}

}  // namespace

void CheckTextCodec(std::string_view bytes) {
  if (pellix::IsValidUtf8(bytes)) {
    std::string again;
    pellix::ForEachCodePoint(bytes, [&again](char32_t c) { pellix::AppendUtf8(again, c); });
    Check(again == bytes, "valid UTF-8 does not re-encode to itself");
  }
  const std::string json = pellix::JsonString(bytes);
  Check(pellix::IsValidUtf8(json), "JsonString wrote invalid UTF-8");
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"', "JsonString unquoted");
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    Check(static_cast<unsigned char>(json[i]) >= 0x20, "JsonString left a control byte");
    if (json[i] == '\\') {
      ++i;  // the escaped character
    } else {
      Check(json[i] != '"', "JsonString left a quote unescaped");
    }
  }
  const std::string xml = pellix::XmlText(bytes);
  Check(pellix::IsValidUtf8(xml), "XmlText wrote invalid UTF-8");
  for (const char c : xml) {
    const auto byte = static_cast<unsigned char>(c);
    Check(c != '<' && c != '>' && (byte >= 0x20 || c == '\t'), "XmlText left markup or a control");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckBase64(bytes);
  CheckPercentEncoding(bytes);
  CheckTextCodec(bytes);
  return 0;
}
