#pragma once
// The clock the signer reads, injected so tests can fix the moment and the zone.

#include <cstdint>
#include <functional>

namespace pellix {

struct ClockReading {
  std::int64_t unixMilliseconds;  // true time since 1970-01-01 00:00:00 UTC
  std::int32_t utcOffsetSeconds;  // local time minus UTC at that moment
};

using Clock = std::function<ClockReading()>;

// The machine's clock and its local zone.
ClockReading SystemClockReading();

}  // namespace pellix
