#pragma once
// Base64 of RFC 4648 section 4: standard alphabet, "=" padding, one line.

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix {

// Writes the first min(outputSize, L) characters of the encoded text, where
// L = 4 * ceil(inputLength / 3), and a NUL after them only when outputSize > L.
// Nothing else in output is touched.
void Base64Encode(const unsigned char* input, std::uint32_t inputLength, char* output,
                  std::uint32_t outputSize);

// The whole encoded text of bytes (NUL bytes included).
std::string Base64Text(std::string_view bytes);

}  // namespace pellix
