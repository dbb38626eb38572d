#include "flows/flowlistlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace vandrel {
namespace {

// Whether another thread could take Lock whole right now.
bool OthersMayWrite(TFlowListLock& Lock) {
  return std::async(std::launch::async, [&Lock]() NO_THREAD_SAFETY_ANALYSIS {
           const bool took = Lock.try_lock();
           if (took) Lock.unlock();
           return took;
         }).get();
}

// Readers on two threads hold the lock together; a writer waits for both, and a reader that
// comes while the writer waits waits behind it (the writer is not starved by passes that follow
// each other).
// The tests take and give back the lock by hand, re-entries included, which clang's analysis does
// not follow: their bodies are left out of it.
void ReadersHoldItTogetherAndAWaitingWriterGoesFirst() NO_THREAD_SAFETY_ANALYSIS {
  TFlowListLock lock;
  lock.lock_shared();
  auto otherReader = std::async(std::launch::async, [&lock]() NO_THREAD_SAFETY_ANALYSIS {
    lock.lock_shared();
    const bool othersMayWrite = OthersMayWrite(lock);
    lock.unlock_shared();
    return othersMayWrite;
  });
  ASSERT_EQ(otherReader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(otherReader.get());
  EXPECT_FALSE(OthersMayWrite(lock));

  std::promise<void> writerAsked;
  auto writer = std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
    writerAsked.set_value();
    const std::scoped_lock whole(lock);
    return std::chrono::steady_clock::now();
  });
  writerAsked.get_future().wait();
  // The writer waits for this reader: give it time to be waiting before the next reader comes.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto lateReader = std::async(std::launch::async, [&lock]() NO_THREAD_SAFETY_ANALYSIS {
    lock.lock_shared();
    lock.unlock_shared();
    return std::chrono::steady_clock::now();
  });
  lock.unlock_shared();
  const auto wrote = writer.get();
  EXPECT_LE(wrote, lateReader.get());
  EXPECT_TRUE(OthersMayWrite(lock));
}

TEST(FlowListLock, ReadersHoldItTogetherAndAWaitingWriterGoesFirst) {
  ReadersHoldItTogetherAndAWaitingWriterGoesFirst();
}

// On one thread every hold re-enters: whole then whole or shared, shared then shared or whole
// (no other reader holds it then). The lock is free again after the last release only.
void ReentersOnOneThread() NO_THREAD_SAFETY_ANALYSIS {
  TFlowListLock lock;
  lock.lock();
  lock.lock();
  lock.lock_shared();
  lock.unlock_shared();
  lock.unlock();
  EXPECT_FALSE(OthersMayWrite(lock));
  lock.unlock();
  EXPECT_TRUE(OthersMayWrite(lock));

  lock.lock_shared();
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.lock();
  lock.unlock();
  lock.unlock();
  lock.unlock_shared();
  EXPECT_FALSE(OthersMayWrite(lock));
  lock.unlock_shared();
  EXPECT_TRUE(OthersMayWrite(lock));
}

TEST(FlowListLock, ReentersOnOneThread) { ReentersOnOneThread(); }

}  // namespace
}  // namespace vandrel
