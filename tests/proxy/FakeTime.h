#pragma once
// A time source the test moves by hand: alarms ring inside Advance, in the
// order they fall due, and never by themselves.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "proxy/engine/TimeSource.h"

namespace pellix::test {

using proxy::Alarm;
using proxy::TimeSource;

class FakeTime final : public TimeSource {
 public:
  TimePoint Now() const override { return now_; }

  std::unique_ptr<Alarm> MakeAlarm(std::function<void()> ring) override {
    return std::make_unique<FakeAlarm>(*this, std::move(ring));
  }

  // Moves the time on by `by`, ringing every alarm due by then, earliest first;
  // an alarm a ring starts rings too when it falls due within `by`.
  void Advance(std::chrono::milliseconds by) {
    const TimePoint end = now_ + by;
    for (;;) {
      FakeAlarm* next = nullptr;
      for (FakeAlarm* alarm : alarms_) {
        if (alarm->due && *alarm->due <= end && (!next || *alarm->due < *next->due)) next = alarm;
      }
      if (!next) break;
      now_ = std::max(now_, *next->due);
      next->due.reset();
      // A copy: the ring may end the alarm's owner.
      const std::function<void()> ring = next->ring;
      ring();
    }
    now_ = end;
  }

  // An alarm started and not yet rung or stopped falls due exactly `after` from now.
  bool DueIn(std::chrono::milliseconds after) const {
    return std::any_of(alarms_.begin(), alarms_.end(),
                       [&](FakeAlarm* a) { return a->due && *a->due == now_ + after; });
  }

  // Alarms started and not yet rung or stopped.
  std::size_t Pending() const {
    return static_cast<std::size_t>(
        std::count_if(alarms_.begin(), alarms_.end(), [](FakeAlarm* a) { return a->due; }));
  }

 private:
  struct FakeAlarm final : Alarm {
    FakeAlarm(FakeTime& time, std::function<void()> ringIt)
        : source(time), ring(std::move(ringIt)) {
      source.alarms_.push_back(this);
    }
    ~FakeAlarm() override { std::erase(source.alarms_, this); }
    void Start(std::chrono::milliseconds after) override { due = source.now_ + after; }
    void Stop() override { due.reset(); }

    FakeTime& source;
    std::function<void()> ring;
    std::optional<TimePoint> due;
  };

  TimePoint now_{std::chrono::hours(1)};
  std::vector<FakeAlarm*> alarms_;
};

}  // namespace pellix::test
