#pragma once
// Who may reach the proxy: the client addresses it answers (ALLOW), the local
// addresses it listens on (LISTEN), and the back-off that slows down a client
// guessing the credential. Plain functions and classes over values; the engine
// gives them the peer's address and the time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/IpAddress.h"
#include "common/Result.h"

namespace pellix::proxy {

// Addresses as common/IpAddress.h reads and prints them.
using pellix::AddressText;
using pellix::IpAddress;
using pellix::IpV4;
using pellix::ParseIpAddress;

// An address and how many of its leading bits a client's must share.
struct AddressRange {
  IpAddress base;  // its bits past the prefix are zero
  int prefix = 0;  // 0 to 128, counted on the 16 bytes

  bool Contains(const IpAddress& address) const;
};

// "a.b.c.d/n" (n 0 to 32), "x::y/n" (n 0 to 128), or an address alone for
// itself. Bits past the prefix must be zero, so a typo cannot widen a range.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// The client addresses the proxy answers.
struct AllowList {
  bool any = false;
  std::vector<AddressRange> ranges;

  bool Allows(const IpAddress& address) const;
};

// Loopback, the private ranges (RFC 1918, RFC 4193's fc00::/7) and link-local
// (RFC 3927, RFC 4291): the local network, never the public internet.
AllowList DefaultAllowList();
// ALLOW's value: "any", or CIDR ranges separated by commas. The error names ALLOW.
Result<AllowList> ParseAllowList(std::string_view text);
// "any", or the ranges as written back, for the start line.
std::string DescribeAllowList(const AllowList& list);

// What section SYSTEM says of who may connect.
struct ClientAccess {
  AllowList allow = DefaultAllowList();
  std::vector<IpAddress> listen;  // none: every address, IPv6 and IPv4
  std::uint16_t tlsPort = 0;      // 0: no TLS listener
  std::string tlsCert;            // PEM files, set with tlsPort
  std::string tlsKey;
};

// "port 80", or "port 80 of 127.0.0.1 and ::1" when LISTEN names addresses.
std::string DescribeListening(const std::vector<IpAddress>& listen, std::uint16_t port);
// The addresses listened on and the clients let in, for the start line:
// "LISTEN every address, ALLOW 127.0.0.0/8,..., no TLS_PORT" or
// "LISTEN 127.0.0.1,::1, ALLOW any, TLS_PORT 8443 (/path/cert.pem)".
std::string DescribeAccess(const ClientAccess& access);

// Says whether a line about an address is due: at most one per interval for
// each address, the oldest of a bounded number of addresses forgotten first.
class NoticeLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit NoticeLimiter(std::chrono::seconds interval = std::chrono::minutes(1),
                         std::size_t maxTracked = 4096);
  bool Due(const IpAddress& address, TimePoint now);
  std::size_t Tracked() const { return order_.size(); }

 private:
  struct Entry {
    TimePoint said;
    std::list<std::string>::iterator place;
  };
  std::chrono::seconds interval_;
  std::size_t maxTracked_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, Entry> entries_;
};

// Slows down guessing of the credential. Five wrong credentials from one
// client within a minute hold it back for a minute: its requests are refused
// unchecked until then. A wrong credential in the next quiet spell of the same
// length doubles the hold, up to fifteen minutes; a hold followed by a spell
// without wrong credentials as long as itself is forgotten. IPv6 clients count
// by their /64, the usual single subnet of one host or one home
// (RFC 4291 section 2.5.4), as one host can take any address in it.
class GuessThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr int kWrongAllowed = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstHold{60};
  static constexpr std::chrono::seconds kLongestHold{15 * 60};

  explicit GuessThrottle(std::size_t maxTracked = 4096);

  // How long the client is still held back, rounded up to whole seconds; none
  // when its credential may be checked.
  std::optional<std::chrono::seconds> HeldBack(const IpAddress& client, TimePoint now);
  // A wrong credential: the hold it starts, if it starts one.
  std::optional<std::chrono::seconds> WrongCredential(const IpAddress& client, TimePoint now);
  std::size_t Tracked() const { return order_.size(); }

 private:
  struct Entry {
    std::vector<TimePoint> wrong;  // within the last kWindow, oldest first
    TimePoint heldUntil{};
    std::chrono::seconds hold{0};  // the last hold's length; 0 before the first
    std::list<std::string>::iterator place;
  };
  static std::string KeyOf(const IpAddress& client);
  void Forget(std::unordered_map<std::string, Entry>::iterator found);

  std::size_t maxTracked_;
  std::list<std::string> order_;  // least recently wrong first
  std::unordered_map<std::string, Entry> entries_;
};

// The local replies of this policy, in the shape of the others (Intake.h).
// 403 for a client outside ALLOW.
std::vector<std::string> ForbiddenReplyTexts();
// 429 for a client held back, with Retry-After (RFC 6585 section 4).
std::vector<std::string> TooManyRequestsReplyTexts(std::chrono::seconds retryAfter);

}  // namespace pellix::proxy
