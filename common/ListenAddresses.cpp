#include "common/ListenAddresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/AsciiText.h"

namespace pellix {

namespace {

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
  for (std::string_view item : CommaItems(text)) {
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
