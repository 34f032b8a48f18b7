#pragma once
// Where the engine and the clean stop read the time and set their alarms:
// Qt's timers and the steady clock in the program, a source moved by hand in
// the tests.

#include <chrono>
#include <functional>
#include <memory>

namespace pellix::proxy {

// A single-shot alarm; what it rings was given when it was made.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Rings once after `after`, unless stopped or started again first.
  virtual void Start(std::chrono::milliseconds after) = 0;
  virtual void Stop() = 0;
};

class TimeSource {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TimeSource() = default;
  virtual TimePoint Now() const = 0;
  // An alarm that calls ring, never after the alarm is gone.
  virtual std::unique_ptr<Alarm> MakeAlarm(std::function<void()> ring) = 0;
};

// The steady clock, and alarms on single-shot QTimers in the thread's event loop.
TimeSource& RealTime();

}  // namespace pellix::proxy
