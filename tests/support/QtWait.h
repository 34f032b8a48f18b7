#pragma once
// Waiting in tests that drive sockets and windows in this process.

#include <chrono>
#include <functional>

namespace pellix::test {

using namespace std::chrono_literals;

// Turns the event loop until done() holds. The limit is a safety net only:
// every wait ends as soon as its condition holds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

}  // namespace pellix::test
