#pragma once
// A clean stop on SIGTERM and SIGINT, and a reload of the settings on SIGHUP,
// done the Qt way for Unix signals: the handler only writes to a socket pair,
// and a QSocketNotifier reads it in the event loop, where the engine may be
// touched. A second stop signal ends the process at once, by that signal's
// default action.

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "common/Result.h"
#include "proxy/engine/TimeSource.h"

class QSocketNotifier;

namespace pellix::proxy {

class ProxyEngine;

// How long a stop waits for the exchanges under way.
inline constexpr std::chrono::seconds kStopGrace{5};

class CleanStop : public QObject {
  Q_OBJECT

 public:
  // Takes over SIGTERM, SIGINT and SIGHUP for the whole process. One at a
  // time: a second Install() while one lives fails.
  static Result<std::unique_ptr<CleanStop>> Install();
  // Gives the three signals back their default actions.
  ~CleanStop() override;

 signals:
  // The first SIGTERM or SIGINT has arrived.
  void stopRequested(int signalNumber);
  // A SIGHUP has arrived: read the settings again.
  void reloadRequested();

 private:
  CleanStop() = default;
  void ReadSignal();

  int readEnd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};

// "SIGTERM", "SIGINT", or "signal N".
QString SignalName(int signalNumber);

// The stop itself: the engine stops accepting; finished() runs once no
// exchange is being forwarded or relayed, or once grace has passed by time.
// Writes one line through report(), and a second one when the grace runs out.
void StopEngine(ProxyEngine& engine, int signalNumber, std::chrono::milliseconds grace,
                const std::function<void(const QString& line)>& report,
                const std::function<void()>& finished, TimeSource& time = RealTime());

}  // namespace pellix::proxy
