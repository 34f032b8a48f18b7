/*
 * Converts between address text and one 16-byte form that stores IPv4 as IPv4-mapped bytes, so
 * IsV4, IsLoopback, IpV4, ParseIpAddress and AddressText all share one layout. Parsing tries the
 * dotted IPv4 form first and then IPv6; printing picks the form by the same mapped-prefix test.
 */
#include "common/IpAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pellix {

namespace {

// Ten zero bytes then 0xff 0xff, the ::ffff:0:0/96 prefix; IsV4 tests for it and IpV4 writes it.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IpAddress::IsV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes[12] == 127;
  // An IPv4-mapped 127.x address was handled above; ::1 is fifteen zero bytes followed by 1.
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

IpAddress IpV4(std::uint32_t address) {
  IpAddress ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
  // Big-endian order: 0x7F000001 fills bytes 12 to 15 with 127, 0, 0, 1.
  ip.bytes[12] = static_cast<std::uint8_t>(address >> 24);
  ip.bytes[13] = static_cast<std::uint8_t>(address >> 16);
  ip.bytes[14] = static_cast<std::uint8_t>(address >> 8);
  ip.bytes[15] = static_cast<std::uint8_t>(address);
  return ip;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton wants a NUL-terminated text; no address is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // The size check leaves at least one trailing zero, which terminates the copied text.
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, buffer, &v4) == 1) return IpV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
    IpAddress ip;
    std::memcpy(ip.bytes.data(), &v6, ip.bytes.size());
    return ip;
  }
  return std::nullopt;
}

std::string AddressText(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // Only the last four bytes go to inet_ntop, so ::ffff:a.b.c.d prints as a.b.c.d.
  if (address.IsV4()) {
    ::inet_ntop(AF_INET, address.bytes.data() + 12, buffer, sizeof buffer);
  } else {
    ::inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

}  // namespace pellix
