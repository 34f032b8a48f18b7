#include "common/ListenAddresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pellix {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The items of a comma-separated value, blanks around each trimmed.
std::vector<std::string_view> Items(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    items.push_back(Trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Built by appending: GCC 12 at -O2 misreads "\"" + std::string(...) as an
// overflowing copy (-Wstringop-overflow, GCC bug 105329).
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

Error Refusal(std::string_view value, std::string_view why) {
  return Error{"LISTEN \"" + std::string(value) + "\": " + std::string(why)};
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  // inet_pton wants a NUL-terminated text; no address is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  ListenAddress address;
  in_addr v4{};
  if (::inet_pton(AF_INET, buffer, &v4) == 1) {
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(address.bytes.data(), &v6, address.bytes.size());
    return address;
  }
  return std::nullopt;
}

Result<std::vector<ListenAddress>> ParseListenValue(std::string_view text) {
  std::vector<ListenAddress> addresses;
  for (std::string_view item : Items(text)) {
    if (item.empty()) return Refusal(text, "an empty item between commas");
    const std::optional<ListenAddress> address = ParseListenAddress(item);
    if (!address) {
      return Refusal(text, Quoted(item) +
                               " is not an address such as 127.0.0.1, ::1, 192.168.1.20 or "
                               "0.0.0.0");
    }
    if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) {
      return Refusal(text, Quoted(item) + " is named twice");
    }
    addresses.push_back(*address);
  }
  return addresses;
}

bool IsLoopbackListen(std::string_view text) {
  const Result<std::vector<ListenAddress>> parsed = ParseListenValue(text);
  const Result<std::vector<ListenAddress>> loopback = ParseListenValue(kLoopbackListen);
  if (!parsed || parsed->size() != loopback->size()) return false;
  return std::all_of(loopback->begin(), loopback->end(), [&parsed](const ListenAddress& address) {
    return std::find(parsed->begin(), parsed->end(), address) != parsed->end();
  });
}

}  // namespace pellix
