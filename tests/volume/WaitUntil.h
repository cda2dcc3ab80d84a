// Bounded polling for the volume tests: waits until a condition holds or a generous limit
// passes, so tests observe states reached by other threads without timing assumptions.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::testing {

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmora::testing
