// The flow list's lock and its guards, in a form clang's thread-safety analysis can follow.
//
// TFlowListLock is a re-entrant readers-writer lock that clang knows as a capability: a function
// declared REQUIRES(list.Lock) can only be called where the analysis sees list.Lock held. The
// window's thread takes it whole (lock(), a TFlowListGuard) to change the list; the sender
// threads take it shared (lock_shared(), a TFlowListReadGuard) while they build a pass, so that
// two senders build at the same time and wait only for a change of the list (a pass that draws
// from the process-wide random source takes it whole instead: engine/recordsource.h). A writer
// that waits keeps new readers out, so that a stream of passes cannot starve it. Neither kind of
// hold takes a mutex when no other thread is in the way.
//
// Both kinds of hold are re-entrant on one thread: the thread that holds the lock whole may take
// it again, whole or shared; a thread that holds it shared may take it shared again without
// touching the lock's state, and may take it whole (the hold becomes exclusive once every other
// reader has left; only a clock reader that breaks its contract does that, and the build then
// notices the change). It keeps lock(), unlock() and try_lock() (exclusive), so std::scoped_lock
// and std::unique_lock still work on it, but the analysis cannot see through those (the standard
// library carries no annotations): code that calls a function needing the lock takes it with a
// guard, which holds it for the guard's scope.
//
// The analysis checks each function on its own and does not count re-entries: taking Lock twice
// in one function is warned about, while calling a function that takes it again (ReadSimulationText
// under a guard) is allowed, as the lock is re-entrant. Any thread may use either type.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "flows/threadsafety.h"

namespace vandrel {

class CAPABILITY("mutex") TFlowListLock {
 public:
  TFlowListLock();
  TFlowListLock(const TFlowListLock&) = delete;
  TFlowListLock& operator=(const TFlowListLock&) = delete;

  // The exclusive hold: no other thread holds the lock in any way. Taking it (a re-entry too)
  // counts as a change of what the lock guards (Change).
  void lock() ACQUIRE();
  void unlock() RELEASE();
  bool try_lock() TRY_ACQUIRE(true);
  // The same hold taken to read only, which changes nothing (TFlowListReadGuard's whole hold).
  void lock_to_read() ACQUIRE();

  // A number that changes whenever what the lock guards may have changed: taken afresh, unique
  // in the process, when the lock is made and by every exclusive hold except lock_to_read's.
  // So a reader that notes it under one hold and finds the same number under a later hold knows
  // that nothing changed in between (no other lock ever answers that number). Read it while
  // holding the lock in any way.
  std::uint64_t Change() const { return FChangeNumber; }

  // The shared hold: other threads may hold it shared too, none whole.
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

 private:
  // How often the calling thread holds this lock shared; changes that count.
  int SharedHolds() const;
  void AddSharedHold(int Change) const;
  // Takes the lock whole for the calling thread when no writer holds it and the readers are the
  // thread's own Mine (0 or 1).
  bool Claim(int Mine);
  // Counts a reader out, waking a writer that waits for it.
  void LeaveShared();
  // Wakes the threads that wait in FChanged, if any.
  void WakeSleepers();
  // Takes the exclusive hold, without a new Change.
  void Take();

  // Neither kind of hold takes a lock when no other thread is in the way: they meet in FReaders,
  // FGate and FWriter, and only a thread that has to wait sleeps on FChanged under FState.
  std::atomic<int> FReaders{0};  // the threads holding the lock shared
  std::atomic<int> FGate{0};     // writers holding the lock or waiting for it: readers wait
  std::atomic<std::thread::id> FWriter{};  // the thread holding the lock whole, if any
  int FWriterDepth = 0;                    // its re-entries; only the writer reads it
  std::atomic<int> FSleepers{0};           // threads waiting on FChanged
  std::mutex FState;                       // taken to sleep on FChanged and to wake the sleepers
  std::condition_variable FChanged;        // a hold ended or the gate opened
  std::uint64_t FChangeNumber;  // written only under the exclusive hold, read under any hold
};

// Holds a TFlowListLock whole, borrowed, from construction to destruction.
class SCOPED_CAPABILITY TFlowListGuard {
 public:
  explicit TFlowListGuard(TFlowListLock& lock) ACQUIRE(lock) : FLock(lock) { FLock.lock(); }
  ~TFlowListGuard() RELEASE() { FLock.unlock(); }
  TFlowListGuard(const TFlowListGuard&) = delete;
  TFlowListGuard& operator=(const TFlowListGuard&) = delete;

 private:
  TFlowListLock& FLock;
};

// Holds a TFlowListLock for reading, borrowed, from construction to destruction: shared, or whole
// when Whole (a reader that also changes state other readers share, such as the process-wide
// random source). The analysis sees a shared hold either way.
class SCOPED_CAPABILITY TFlowListReadGuard {
 public:
  TFlowListReadGuard(TFlowListLock& lock, bool Whole) ACQUIRE_SHARED(lock)
      : FLock(lock), FWhole(Whole) {
    if (FWhole) {
      FLock.lock_to_read();
    } else {
      FLock.lock_shared();
    }
  }
  ~TFlowListReadGuard() RELEASE() {
    if (FWhole) {
      FLock.unlock();
    } else {
      FLock.unlock_shared();
    }
  }
  TFlowListReadGuard(const TFlowListReadGuard&) = delete;
  TFlowListReadGuard& operator=(const TFlowListReadGuard&) = delete;

 private:
  TFlowListLock& FLock;
  const bool FWhole;
};

}  // namespace vandrel
