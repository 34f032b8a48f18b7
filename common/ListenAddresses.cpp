/*
 * Parses LISTEN's value into distinct addresses, refusing an empty item, an unparsable item or a
 * repeat with an error naming the whole value; IsLoopbackListen then compares a value with
 * kLoopbackListen as a set.
 */
#include <algorithm>

#include "common/AsciiText.h"
#include "common/ListenAddresses.h"

namespace pellix {

namespace {

Error Refusal(std::string_view value, std::string_view why) {
  return Error{"LISTEN \"" + std::string(value) + "\": " + std::string(why)};
}

}  // namespace

Result<std::vector<IpAddress>> ParseListenValue(std::string_view text) {
  std::vector<IpAddress> addresses;
  for (std::string_view item : CommaItems(text)) {
    if (item.empty()) return Refusal(text, "an empty item between commas");
    const std::optional<IpAddress> address = ParseIpAddress(item);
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
  const Result<std::vector<IpAddress>> parsed = ParseListenValue(text);
  const Result<std::vector<IpAddress>> loopback = ParseListenValue(kLoopbackListen);
  if (!parsed || parsed->size() != loopback->size()) return false;
  return std::all_of(loopback->begin(), loopback->end(), [&parsed](const IpAddress& address) {
    return std::find(parsed->begin(), parsed->end(), address) != parsed->end();
  });
}

}  // namespace pellix
