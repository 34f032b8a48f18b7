#include "oauth/Clock.h"

#include <chrono>
#include <ctime>

namespace pellix {

ClockReading SystemClockReading() {
  using namespace std::chrono;
  const std::int64_t milliseconds =
      duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
  // The zone's offset at this very second, so daylight saving is taken into account.
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  if (milliseconds % 1000 < 0) --seconds;
  std::tm local{};
  std::int32_t offset = 0;
  if (localtime_r(&seconds, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return ClockReading{milliseconds, offset};
}

}  // namespace pellix
