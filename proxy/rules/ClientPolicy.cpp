/*
 * Parses the ALLOW list of client address ranges, tests addresses against it, and describes it and
 * the listening set for log lines. IPv4 addresses and ranges are held in their IPv4-mapped IPv6
 * form, with the IPv4 prefix shifted by 96 bits. NoticeLimiter and GuessThrottle each track a
 * bounded number of addresses. Each keeps a map from a byte key to an entry, and the entry holds
 * its own iterator into a recency list. Moving that iterator to the list's back marks use, and the
 * front entry is evicted when the list is full. GuessThrottle counts wrong credentials and returns
 * doubling holds. The last two functions build the 403 and 429 replies.
 */
#include "proxy/rules/ClientPolicy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/AsciiText.h"
#include "common/ListenAddresses.h"
#include "proxy/rules/Intake.h"

namespace pellix::proxy {

namespace {

Error Refusal(std::string_view key, std::string_view value, std::string_view why) {
  return Error{std::string(key) + " \"" + std::string(value) + "\": " + std::string(why)};
}

std::string RangeText(const AddressRange& range) {
  const int shown = range.base.IsV4() ? range.prefix - 96 : range.prefix;
  return AddressText(range.base) + "/" + std::to_string(shown);
}

AddressRange Range(std::string_view text) {
  return *ParseAddressRange(text);  // the defaults below are well formed
}

}  // namespace

bool AddressRange::Contains(const IpAddress& address) const {
  const int whole = prefix / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, address.bytes.begin())) {
    return false;
  }
  const int rest = prefix % 8;
  if (rest == 0) return true;
  // Parsing guarantees that the base's bits past the prefix are zero, so the masked address byte
  // can be compared with the base byte unmasked.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[static_cast<std::size_t>(whole)] & mask) ==
         base.bytes[static_cast<std::size_t>(whole)];
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> base = ParseIpAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  // An IPv4 text's prefix counts from the mapped form's 97th bit; ::ffff:0:0/96
  // and the like stay IPv6 ranges, written by hand.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int width = v4 ? 32 : 128;
  int prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // One to three decimal digits are required, so "/", "/-1" and "/1000" are refused. "/024" is
    // read as 24.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    // This cannot fail on one to three digits, and any overflow is caught by the width check.
    std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (prefix > width) return std::nullopt;
  }
  AddressRange range{*base, prefix + (v4 ? 96 : 0)};
  // Every bit past the prefix must be zero.
  for (int bit = range.prefix; bit < 128; ++bit) {
    if (range.base.bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) {
      return std::nullopt;
    }
  }
  return range;
}

bool AllowList::Allows(const IpAddress& address) const {
  if (any) return true;
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const AddressRange& range) { return range.Contains(address); });
}

AllowList DefaultAllowList() {
  AllowList list;
  for (std::string_view text : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}) {
    list.ranges.push_back(Range(text));
  }
  return list;
}

Result<AllowList> ParseAllowList(std::string_view text) {
  AllowList list;
  // "any", trimmed and in any letter case, stands alone and allows every address. Otherwise the
  // text must be a comma list of ranges.
  if (EqualsIgnoringAsciiCase(TrimHttpWhitespace(text), "any")) {
    list.any = true;
    return list;
  }
  for (std::string_view item : CommaItems(text)) {
    // An empty item between commas refuses the whole list, so a stray comma is never silently
    // dropped.
    if (item.empty()) return Refusal("ALLOW", text, "an empty item between commas");
    const std::optional<AddressRange> range = ParseAddressRange(item);
    if (!range) {
      return Refusal("ALLOW", text,
                     Quoted(item) +
                         " is not a range such as 192.168.1.0/24 or fd00::/8 (its bits past "
                         "the prefix zero); write any for every address");
    }
    list.ranges.push_back(*range);
  }
  return list;
}

std::string DescribeAllowList(const AllowList& list) {
  if (list.any) return "any";
  std::string text;
  for (const AddressRange& range : list.ranges) {
    if (!text.empty()) text += ",";
    text += RangeText(range);
  }
  return text;
}

std::string DescribeListening(const std::vector<IpAddress>& listen, std::uint16_t port) {
  std::string text = "port " + std::to_string(port);
  for (std::size_t i = 0; i < listen.size(); ++i) {
    // Joins the addresses as "port 8080 of A", "… of A and B" or "… of A, B and C". With no
    // addresses, only the port is named.
    text += i == 0 ? " of " : i + 1 == listen.size() ? " and " : ", ";
    text += AddressText(listen[i]);
  }
  return text;
}

std::string DescribeAccess(const ClientAccess& access) {
  std::string text = "LISTEN ";
  if (access.listen.empty()) text += "every address";
  for (std::size_t i = 0; i < access.listen.size(); ++i) {
    if (i > 0) text += ",";
    text += AddressText(access.listen[i]);
  }
  text += ", ALLOW " + DescribeAllowList(access.allow);
  text += access.tlsPort != 0
              ? ", TLS_PORT " + std::to_string(access.tlsPort) + " (" + access.tlsCert + ")"
              : std::string(", no TLS_PORT");
  return text;
}

// ---- NoticeLimiter -------------------------------------------------------------

NoticeLimiter::NoticeLimiter(std::chrono::seconds interval, std::size_t maxTracked)
    : interval_(interval), maxTracked_(std::max<std::size_t>(maxTracked, 1)) {}

bool NoticeLimiter::Due(const IpAddress& address, TimePoint now) {
  const std::string key(address.bytes.begin(), address.bytes.end());
  const auto found = entries_.find(key);
  if (found != entries_.end()) {
    // A refused notice leaves the entry's time and recency unchanged, so the list is ordered by
    // the last notice actually given.
    if (now - found->second.said < interval_) return false;
    found->second.said = now;
    order_.splice(order_.end(), order_, found->second.place);
    return true;
  }
  // The constructor raises maxTracked to at least 1, so there is always a front entry to evict
  // here.
  if (order_.size() >= maxTracked_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{now, std::prev(order_.end())});
  return true;
}

// ---- GuessThrottle -------------------------------------------------------------

GuessThrottle::GuessThrottle(std::size_t maxTracked)
    : maxTracked_(std::max<std::size_t>(maxTracked, 1)) {}

// An IPv4 client is keyed by its whole address. An IPv6 client is keyed by its first 8 bytes, so
// one /64 network counts as one guesser.
std::string GuessThrottle::KeyOf(const IpAddress& client) {
  const std::size_t length = client.IsV4() ? client.bytes.size() : 8;
  return std::string(client.bytes.begin(), client.bytes.begin() + static_cast<long>(length));
}

// The list node is erased before the map entry, because the iterator to it lives inside that
// entry.
void GuessThrottle::Forget(std::unordered_map<std::string, Entry>::iterator found) {
  order_.erase(found->second.place);
  entries_.erase(found);
}

// Returns the time left in a running hold, rounded up, so 2.3 s left gives 3 s. After the hold
// ends, the entry is kept for a further span as long as the hold, so a wrong credential in that
// span doubles the next hold.
std::optional<std::chrono::seconds> GuessThrottle::HeldBack(const IpAddress& client,
                                                            TimePoint now) {
  const auto found = entries_.find(KeyOf(client));
  if (found == entries_.end()) return std::nullopt;
  Entry& entry = found->second;
  if (entry.hold.count() == 0) return std::nullopt;
  if (now < entry.heldUntil) {
    return std::chrono::ceil<std::chrono::seconds>(entry.heldUntil - now);
  }
  // A quiet spell as long as the hold: the client starts afresh.
  if (now >= entry.heldUntil + entry.hold) Forget(found);
  return std::nullopt;
}

std::optional<std::chrono::seconds> GuessThrottle::WrongCredential(const IpAddress& client,
                                                                   TimePoint now) {
  const std::string key = KeyOf(client);
  auto found = entries_.find(key);
  // A hold followed by a quiet span as long as itself is forgotten, so the client is counted
  // afresh from zero.
  if (found != entries_.end() && found->second.hold.count() > 0 &&
      now >= found->second.heldUntil + found->second.hold) {
    Forget(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    if (order_.size() >= maxTracked_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    found = entries_.emplace(key, Entry{}).first;
    found->second.place = std::prev(order_.end());
  } else {
    // Any wrong credential, counted or not, marks the entry as most recently used.
    order_.splice(order_.end(), order_, found->second.place);
  }
  Entry& entry = found->second;
  std::optional<std::chrono::seconds> started;
  if (entry.hold.count() > 0) {
    // Still guessing after a hold: the next is twice as long, or a wrong
    // credential that slipped in just before the hold began is let go.
    if (now < entry.heldUntil) return std::nullopt;
    // The hold doubles on each wrong credential after a hold, capped at kLongestHold. The new hold
    // length is returned as started.
    entry.hold = std::min(entry.hold * 2, std::chrono::seconds(kLongestHold));
    started = entry.hold;
  } else {
    // Wrong credentials are counted in a sliding window of kWindow. The kWrongAllowed-th one
    // inside it starts a hold of kFirstHold and clears the count; fewer return nullopt.
    std::erase_if(entry.wrong, [&](TimePoint at) { return now - at >= kWindow; });
    entry.wrong.push_back(now);
    if (entry.wrong.size() < static_cast<std::size_t>(kWrongAllowed)) return std::nullopt;
    entry.wrong.clear();
    entry.hold = kFirstHold;
    started = entry.hold;
  }
  entry.heldUntil = now + entry.hold;
  return started;
}

// ---- Replies -------------------------------------------------------------------

std::vector<std::string> ForbiddenReplyTexts() {
  return LocalErrorTexts("403 Forbidden", "Forbidden Local: this address may not use the proxy");
}

std::vector<std::string> TooManyRequestsReplyTexts(std::chrono::seconds retryAfter) {
  // The wait is also given as a Retry-After header in whole seconds.
  return LocalErrorTexts("429 Too Many Requests", "Too Many Requests Local",
                         "Retry-After: " + std::to_string(retryAfter.count()) + "\r\n");
}

}  // namespace pellix::proxy
