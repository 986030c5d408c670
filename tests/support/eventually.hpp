#pragma once

// Waiting for state that another thread reaches on no clock a test could
// move (a server's worker, a socket, the controller's task). Waits on time
// go through the fake clock instead.

#include <chrono>
#include <thread>

namespace veraro::testing {

// Polls `condition` until it holds or `limit` of real time has passed; the
// condition's last answer.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace veraro::testing
