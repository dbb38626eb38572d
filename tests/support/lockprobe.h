// Whether a lock is free, seen from another thread: for tests that check that code under test
// has released the flow list's Lock (or has not taken it) at some moment. Works with any type
// that has try_lock() and unlock(); a recursive lock held by the caller's own thread counts as
// taken, which a try_lock() on the caller's thread would not show.
#pragma once

#include <concepts>
#include <future>
#include <mutex>

namespace vandrel::testing {

template <typename T>
concept TTryLockable = requires(T& Lock) {
  { Lock.try_lock() } -> std::convertible_to<bool>;
  Lock.unlock();
};

// True when another thread can take Lock right now. Blocks until that thread has tried.
template <TTryLockable T>
bool LockIsFree(T& Lock) {
  return std::async(std::launch::async,
                    [&Lock] { return std::unique_lock<T>(Lock, std::try_to_lock).owns_lock(); })
      .get();
}

}  // namespace vandrel::testing
