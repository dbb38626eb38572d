#include "flows/flowlistlock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vandrel {

namespace {

// The shared holds of the calling thread, per lock: a thread holds one or two locks at a time, so
// a short list beats a map. An entry goes when its count returns to 0.
thread_local std::vector<std::pair<const TFlowListLock*, int>> ThreadSharedHolds;

}  // namespace

int& TFlowListLock::SharedHolds() const {
  for (auto& [lock, count] : ThreadSharedHolds) {
    if (lock == this) return count;
  }
  return ThreadSharedHolds.emplace_back(this, 0).second;
}

bool TFlowListLock::HeldSharedHere() const {
  return std::any_of(ThreadSharedHolds.begin(), ThreadSharedHolds.end(),
                     [this](const auto& hold) { return hold.first == this && hold.second > 0; });
}

void TFlowListLock::ForgetSharedHolds() const {
  std::erase_if(ThreadSharedHolds, [this](const auto& hold) { return hold.first == this; });
}

void TFlowListLock::lock() {
  const std::thread::id me = std::this_thread::get_id();
  // This thread's own shared hold, if any, is one of the readers it waits for: not for itself.
  const int mine = HeldSharedHere() ? 1 : 0;
  std::unique_lock state(FState);
  if (FWriter == me) {
    ++FWriterDepth;
    return;
  }
  ++FWaitingWriters;
  FChanged.wait(state, [&] { return FWriter == std::thread::id{} && FReaders == mine; });
  --FWaitingWriters;
  FWriter = me;
  FWriterDepth = 1;
}

bool TFlowListLock::try_lock() {
  const std::thread::id me = std::this_thread::get_id();
  const int mine = HeldSharedHere() ? 1 : 0;
  std::scoped_lock state(FState);
  if (FWriter == me) {
    ++FWriterDepth;
    return true;
  }
  if (FWriter != std::thread::id{} || FReaders != mine) return false;
  FWriter = me;
  FWriterDepth = 1;
  return true;
}

void TFlowListLock::unlock() {
  {
    std::scoped_lock state(FState);
    if (--FWriterDepth > 0) return;
    FWriter = std::thread::id{};
  }
  FChanged.notify_all();
}

void TFlowListLock::lock_shared() {
  int& holds = SharedHolds();
  // A re-entry touches nothing that another thread reads.
  if (holds > 0) {
    ++holds;
    return;
  }
  const std::thread::id me = std::this_thread::get_id();
  {
    std::unique_lock state(FState);
    // The whole hold's own thread enters at once; others wait for the writers, the waiting ones
    // too.
    if (FWriter != me) {
      FChanged.wait(state,
                    [&] { return FWriter == std::thread::id{} && FWaitingWriters == 0; });
    }
    ++FReaders;
  }
  holds = 1;
}

void TFlowListLock::unlock_shared() {
  int& holds = SharedHolds();
  if (--holds > 0) return;
  ForgetSharedHolds();
  bool wake;
  {
    std::scoped_lock state(FState);
    --FReaders;
    wake = FWaitingWriters > 0;
  }
  if (wake) FChanged.notify_all();
}

}  // namespace vandrel
