#pragma once
// An IPv4 or IPv6 address as both programs read and print it: LISTEN's
// addresses, ALLOW's ranges, a client's peer address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellix {

// 16 bytes, IPv4 in its IPv4-mapped form (RFC 4291 section 2.5.5.2), so a
// client seen on an IPv6 socket as ::ffff:a.b.c.d is the same address as
// a.b.c.d seen on an IPv4 one, and 127.0.0.1 and ::ffff:127.0.0.1 are one.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  bool IsV4() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

IpAddress IpV4(std::uint32_t address);  // host byte order
// Dotted IPv4 or IPv6 text (inet_pton's forms), no brackets, no zone.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// An IPv4 (or IPv4-mapped) address in dotted form, any other in IPv6 form.
std::string AddressText(const IpAddress& address);

}  // namespace pellix
