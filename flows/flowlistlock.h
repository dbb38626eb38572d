// The flow list's lock and its guard, in a form clang's thread-safety analysis can follow.
//
// TFlowListLock is a re-entrant mutex (the thread that holds it may take it again) that clang
// knows as a capability: a function declared REQUIRES(list.Lock) can only be called where the
// analysis sees list.Lock held. It keeps lock(), unlock() and try_lock(), so std::scoped_lock and
// std::unique_lock still work on it, but the analysis cannot see through those (the standard
// library carries no annotations): code that calls a function needing the lock takes it with a
// TFlowListGuard, which holds it for the guard's scope.
//
// The analysis checks each function on its own and does not count re-entries: taking Lock twice
// in one function is warned about, while calling a function that takes it again (ReadSimulationText
// under a guard) is allowed, as the lock is re-entrant. Any thread may use either type.
#pragma once

#include <mutex>

#include "flows/threadsafety.h"

namespace vandrel {

class CAPABILITY("mutex") TFlowListLock {
 public:
  TFlowListLock() = default;
  TFlowListLock(const TFlowListLock&) = delete;
  TFlowListLock& operator=(const TFlowListLock&) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a TFlowListLock, borrowed, from construction to destruction.
class SCOPED_CAPABILITY TFlowListGuard {
 public:
  explicit TFlowListGuard(TFlowListLock& lock) ACQUIRE(lock) : FLock(lock) { FLock.lock(); }
  ~TFlowListGuard() RELEASE() { FLock.unlock(); }
  TFlowListGuard(const TFlowListGuard&) = delete;
  TFlowListGuard& operator=(const TFlowListGuard&) = delete;

 private:
  TFlowListLock& FLock;
};

}  // namespace vandrel
