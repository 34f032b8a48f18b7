/*
 * Polls a condition between batches of Qt events, blocking for new events rather than spinning.
 */
#include "tests/support/QtWait.h"

#include <QCoreApplication>
#include <QTimer>

namespace pellix::test {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&expired] { expired = true; });
  deadline.start(limit);
  while (!done()) {
    // Checked only after done() fails, so a condition met at the limit still counts.
    if (expired) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace pellix::test
