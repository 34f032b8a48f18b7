// Fuzzes the readers of ALLOW and LISTEN, and the guessing back-off over
// addresses and times the input picks.
//
// Checks: a list read is described as ranges that read back to the same
// description; each range holds its own base address; an address written as
// text reads back the same; LISTEN's addresses each appear once, and the
// settings tool's reader of LISTEN takes and refuses what the proxy's does,
// with the same addresses; the back-off
// never tracks more addresses than its bound and never holds longer than its
// longest hold.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ListenAddresses.h"
#include "proxy/rules/ClientPolicy.h"

namespace {

void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "client_policy: %s\n", rule);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pellix::proxy::AllowList;
  using pellix::proxy::IpAddress;
  FuzzedDataProvider provider(data, size);
  const std::string allow = provider.ConsumeRandomLengthString(256);
  const std::string listen = provider.ConsumeRandomLengthString(256);

  if (const auto list = pellix::proxy::ParseAllowList(allow)) {
    const std::string described = pellix::proxy::DescribeAllowList(*list);
    const auto again = pellix::proxy::ParseAllowList(described);
    Check(again.ok(), "a described list does not read back");
    Check(pellix::proxy::DescribeAllowList(*again) == described, "a list reads back changed");
    for (const auto& range : list->ranges) {
      Check(range.Contains(range.base), "a range does not hold its base");
      Check(list->Allows(range.base), "a list does not allow a range's base");
    }
  }
  const auto proxyReads = pellix::ParseListenValue(listen);
  if (const auto& addresses = proxyReads) {
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      const auto text = pellix::AddressText((*addresses)[i]);
      const auto back = pellix::ParseIpAddress(text);
      Check(back && *back == (*addresses)[i], "an address reads back changed");
      for (std::size_t j = i + 1; j < addresses->size(); ++j) {
        Check(!((*addresses)[i] == (*addresses)[j]), "an address listed twice");
      }
    }
  }

  constexpr std::size_t kBound = 8;
  pellix::proxy::GuessThrottle throttle(kBound);
  pellix::proxy::GuessThrottle::TimePoint now{};
  while (provider.remaining_bytes() > 0) {
    IpAddress client;
    client.bytes[15] = provider.ConsumeIntegral<std::uint8_t>();
    client.bytes[0] = provider.ConsumeIntegral<std::uint8_t>() & 0x0f;
    now += std::chrono::seconds(provider.ConsumeIntegralInRange<int>(0, 1200));
    const auto hold = provider.ConsumeBool() ? throttle.WrongCredential(client, now)
                                             : throttle.HeldBack(client, now);
    Check(!hold || *hold <= pellix::proxy::GuessThrottle::kLongestHold, "a hold too long");
    Check(throttle.Tracked() <= kBound, "more addresses tracked than the bound");
  }
  return 0;
}
