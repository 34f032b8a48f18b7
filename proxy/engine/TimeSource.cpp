/*
 * Gives RealTime() one shared steady-clock source, whose alarms are single-shot QTimers that call
 * the given function when they time out.
 */
#include "proxy/engine/TimeSource.h"

#include <QTimer>
#include <utility>

namespace pellix::proxy {

namespace {

class TimerAlarm final : public Alarm {
 public:
  explicit TimerAlarm(std::function<void()> ring) {
    timer_.setSingleShot(true);
    // The connection lives with timer_, so ring is not called once the alarm is destroyed.
    QObject::connect(&timer_, &QTimer::timeout, [ring = std::move(ring)] { ring(); });
  }
  void Start(std::chrono::milliseconds after) override { timer_.start(after); }
  void Stop() override { timer_.stop(); }

 private:
  QTimer timer_;
};

class SteadyTime final : public TimeSource {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> MakeAlarm(std::function<void()> ring) override {
    return std::make_unique<TimerAlarm>(std::move(ring));
  }
};

}  // namespace

TimeSource& RealTime() {
  // Made on first call and shared by every caller.
  static SteadyTime source;
  return source;
}

}  // namespace pellix::proxy
