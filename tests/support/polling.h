// Waiting for something that another thread or process brings about, with a deadline: every
// wait of a test is bounded, and none is a fixed sleep. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <thread>

namespace vandrel::testing {

// Polls Condition every Interval until it holds; false when Timeout passed first.
template <typename Condition>
bool PollUntil(Condition&& Cond, std::chrono::steady_clock::duration Timeout,
               std::chrono::steady_clock::duration Interval = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + Timeout;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(Interval);
  }
  return true;
}

}  // namespace vandrel::testing
