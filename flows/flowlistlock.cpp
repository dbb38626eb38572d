#include "flows/flowlistlock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vandrel {

namespace {

// The shared holds of the calling thread: a sender thread holds one list's lock at a time, which
// the first slot keeps without a search; a thread that holds several keeps the others in the
// list. An entry goes when its count returns to 0.
thread_local const TFlowListLock* FirstSharedLock = nullptr;
thread_local int FirstSharedHolds = 0;
thread_local std::vector<std::pair<const TFlowListLock*, int>> OtherSharedHolds;

// The last change number taken by any lock of the process.
std::atomic<std::uint64_t> LastChange{0};

std::uint64_t NewChange() { return LastChange.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

TFlowListLock::TFlowListLock() : FChangeNumber(NewChange()) {}

int TFlowListLock::SharedHolds() const {
  if (FirstSharedLock == this) return FirstSharedHolds;
  for (const auto& [lock, count] : OtherSharedHolds) {
    if (lock == this) return count;
  }
  return 0;
}

void TFlowListLock::AddSharedHold(int Change) const {
  if (FirstSharedLock == this) {
    FirstSharedHolds += Change;
    if (FirstSharedHolds == 0) FirstSharedLock = nullptr;
    return;
  }
  for (auto& [lock, count] : OtherSharedHolds) {
    if (lock == this) {
      count += Change;
      if (count == 0) {
        std::erase_if(OtherSharedHolds, [](const auto& hold) { return hold.second == 0; });
      }
      return;
    }
  }
  if (FirstSharedLock == nullptr) {
    FirstSharedLock = this;
    FirstSharedHolds = Change;
  } else {
    OtherSharedHolds.emplace_back(this, Change);
  }
}

bool TFlowListLock::Claim(int Mine) {
  std::thread::id none{};
  return FReaders.load(std::memory_order_seq_cst) == Mine &&
         FWriter.compare_exchange_strong(none, std::this_thread::get_id(),
                                         std::memory_order_seq_cst);
}

void TFlowListLock::lock() {
  Take();
  FChangeNumber = NewChange();
}

void TFlowListLock::lock_to_read() { Take(); }

void TFlowListLock::Take() {
  const std::thread::id me = std::this_thread::get_id();
  if (FWriter.load(std::memory_order_relaxed) == me) {
    ++FWriterDepth;
    return;
  }
  // This thread's own shared hold, if any, is one of the readers it waits for: not for itself.
  const int mine = SharedHolds() > 0 ? 1 : 0;
  // Closes the gate to new readers, then claims the lock once the readers inside have left; of
  // two writers the one whose claim comes first takes it.
  FGate.fetch_add(1, std::memory_order_seq_cst);
  if (!Claim(mine)) {
    std::unique_lock state(FState);
    FSleepers.fetch_add(1, std::memory_order_seq_cst);
    FChanged.wait(state, [&] { return Claim(mine); });
    FSleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
  FWriterDepth = 1;
}

bool TFlowListLock::try_lock() {
  const std::thread::id me = std::this_thread::get_id();
  if (FWriter.load(std::memory_order_relaxed) == me) {
    ++FWriterDepth;
    FChangeNumber = NewChange();
    return true;
  }
  const int mine = SharedHolds() > 0 ? 1 : 0;
  FGate.fetch_add(1, std::memory_order_seq_cst);
  if (Claim(mine)) {
    FWriterDepth = 1;
    FChangeNumber = NewChange();
    return true;
  }
  // Readers that met the gate while it was closed wait for it to open.
  FGate.fetch_sub(1, std::memory_order_seq_cst);
  WakeSleepers();
  return false;
}

void TFlowListLock::unlock() {
  if (--FWriterDepth > 0) return;
  FWriter.store(std::thread::id{}, std::memory_order_seq_cst);
  FGate.fetch_sub(1, std::memory_order_seq_cst);
  WakeSleepers();
}

void TFlowListLock::WakeSleepers() {
  // A thread that waits counts itself in FSleepers, then looks at the lock, holding FState; this
  // changed the lock, then looks at FSleepers, so that one of the two sees the other. Taking
  // FState orders the wake-up after the sleeper's look, so that it is not lost.
  if (FSleepers.load(std::memory_order_seq_cst) == 0) return;
  { const std::scoped_lock state(FState); }
  FChanged.notify_all();
}

void TFlowListLock::lock_shared() {
  // A re-entry touches nothing that another thread reads; so does the whole hold's own thread,
  // whose readers no other thread waits for while it holds the lock whole.
  if (SharedHolds() > 0 ||
      FWriter.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (SharedHolds() == 0) FReaders.fetch_add(1, std::memory_order_seq_cst);
    AddSharedHold(1);
    return;
  }
  for (;;) {
    // A reader counts itself in, then looks at the gate: a writer closes the gate, then counts
    // the readers, so that one of the two sees the other (both in one total order).
    if (FGate.load(std::memory_order_seq_cst) == 0) {
      FReaders.fetch_add(1, std::memory_order_seq_cst);
      if (FGate.load(std::memory_order_seq_cst) == 0) break;
      LeaveShared();
    }
    std::unique_lock state(FState);
    FSleepers.fetch_add(1, std::memory_order_seq_cst);
    FChanged.wait(state, [&] { return FGate.load(std::memory_order_seq_cst) == 0; });
    FSleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
  AddSharedHold(1);
}

void TFlowListLock::unlock_shared() {
  AddSharedHold(-1);
  if (SharedHolds() > 0) return;
  LeaveShared();
}

void TFlowListLock::LeaveShared() {
  FReaders.fetch_sub(1, std::memory_order_seq_cst);
  // A writer that waits for this reader sleeps only after it counted itself in FSleepers.
  if (FGate.load(std::memory_order_seq_cst) != 0) WakeSleepers();
}

}  // namespace vandrel
