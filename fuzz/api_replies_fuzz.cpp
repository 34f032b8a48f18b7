// Feeds the readers of the API's replies the input as a reply body, and blots
// secrets out of it. The low four bits of the first two bytes give the lengths
// of two pieces that follow them: the first piece is a secret, the second one
// reversed is another (which the text may or may not hold). The whole input is
// the body and the text.
//
// Checks: a refusal's words, and an account name or a token reply's names as
// printed, are at most 200 bytes of well-formed UTF-8 with no control byte,
// no C1 control, no bidirectional control, no doubled, leading or trailing
// blank; a token reply has a non-empty token and secret; an account name is
// not empty; the blotted text holds none of the secrets (but those of '*'
// alone), neither raw nor percent-encoded once or twice (either case of hex
// digits) nor form-encoded, and is the text itself when none of those occurs
// in it.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/ApiReplies.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Well-formed UTF-8 (RFC 3629 section 4), written apart from the code under
// test; returns the code points, or nothing.
std::optional<std::vector<char32_t>> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0x80) {
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
      } else {
        return std::nullopt;
      }
      if (at + length > text.size()) return std::nullopt;
      for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
      }
      const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
      }
    }
    out.push_back(value);
    at += length;
  }
  return out;
}

// What a terminal is given of text from the network.
void CheckShown(const std::string& message) {
  Check(message.size() <= 200);
  const auto points = CodePoints(message);
  Check(points.has_value());
  for (const char32_t c : *points) {
    Check(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029);
    Check(!(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069) && c != 0x200E &&
          c != 0x200F && c != 0x061C);
  }
  if (!message.empty()) Check(message.front() != ' ' && message.back() != ' ');
  Check(message.find("  ") == std::string::npos);
}

void CheckRefusal(std::string_view body) {
  const std::string message = pellix::proxy::RefusalMessage(body);
  if (body.empty()) Check(message.empty());
  CheckShown(message);
}

// Percent-encoding written apart from the code under test: unreserved bytes
// of RFC 3986 kept, or with form (blanks as "+", "*" kept, "~" encoded).
std::string Encode(std::string_view text, bool lowerHex, bool form) {
  const char* digits = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == (form ? '*' : '~')) {
      out += c;
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

std::vector<std::string> EchoedForms(std::string_view secret) {
  std::vector<std::string> forms = {std::string(secret)};
  for (const bool lower : {false, true}) {
    forms.push_back(Encode(secret, lower, false));
    forms.push_back(Encode(Encode(secret, lower, false), lower, false));
    forms.push_back(Encode(secret, lower, true));
    forms.push_back(Encode(Encode(secret, lower, true), lower, false));
  }
  return forms;
}

void CheckBlot(std::string_view input) {
  const auto lengthAt = [&](std::size_t at) -> std::size_t {
    return at < input.size() ? static_cast<unsigned char>(input[at]) & 0x0F : 0;
  };
  const std::size_t firstLength = lengthAt(0);
  const std::string_view first = input.substr(std::min<std::size_t>(2, input.size()), firstLength);
  const std::size_t secondAt = std::min(input.size(), 2 + first.size());
  const std::string_view piece = input.substr(secondAt, lengthAt(1));
  const std::string second(piece.rbegin(), piece.rend());
  const std::vector<std::string_view> secrets = {first, second};

  const std::string shown = pellix::proxy::BlotOut(input, secrets);
  bool anyOccurs = false;
  for (const std::string_view secret : secrets) {
    if (secret.find_first_not_of('*') == std::string_view::npos) continue;  // empty or all '*'
    for (const std::string& form : EchoedForms(secret)) {
      anyOccurs = anyOccurs || input.find(form) != std::string_view::npos;
      Check(shown.find(form) == std::string::npos);
    }
  }
  if (!anyOccurs) Check(shown == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto reply = pellix::proxy::ParseTokenReply(input)) {
    Check(!reply->token.empty() && !reply->tokenSecret.empty());
    CheckShown(pellix::proxy::ShownText(reply->screenName));
    CheckShown(pellix::proxy::ShownText(reply->userId));
  }
  if (const auto name = pellix::proxy::AccountName(input)) {
    Check(!name->empty());
    CheckShown(pellix::proxy::ShownText(*name));
  }
  CheckShown(pellix::proxy::ShownText(input));
  CheckRefusal(input);
  CheckBlot(input);
  return 0;
}
