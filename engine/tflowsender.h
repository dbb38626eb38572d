// The sender thread: turns the flow list into NetFlow v5 traffic.
//
// One sender serves one run. The creator makes it suspended, sets its fields, and calls Start;
// from then on the creator writes none of the fields (they are read by the sender thread), and
// reads only the counters, the state and the failure. Over and over the thread waits as its
// pacing prescribes, builds one packet from FlowList under the list's Lock, sends it as one UDP
// datagram, and looks at its stop request. A failure ends the thread, never the process; its
// message stays readable until the sender is destroyed. The destructor stops and joins the
// thread (it never starts a sender that was never started). FlowList is borrowed and must
// outlive the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "simflow.h"

namespace vandrel {

class TUdpClient;

class tflowsender {
 public:
  explicit tflowsender(bool CreateSuspended);
  virtual ~tflowsender();
  tflowsender(const tflowsender&) = delete;
  tflowsender& operator=(const tflowsender&) = delete;

  // Settings, written by the creator before Start.
  std::int32_t Interval = 10;  // pacing number; its meaning depends on SpeedMode
  std::int32_t SpeedMode = 0;  // 0 sleep Interval ms, 1 1 ms sleep every Interval packets,
                               // 2 busy loop of yields, anything else no wait
  std::string Host;            // collector: host name or dotted IPv4 address
  std::int32_t Port = 0;       // collector UDP port; its low 16 bits are used
  TSimFlowList* FlowList = nullptr;  // borrowed

  // Extras of the command line; their defaults leave the behaviour above unchanged.
  std::string BindAddress;      // local IPv4 address to send from; empty for any
  double RatePerSecond = 0;     // above 0: packets evenly spaced by deadline, SpeedMode ignored
  std::uint64_t MaxPackets = 0;  // above 0: the run ends by itself after this many packets

  // Counters: changed by the sender thread with atomic operations; PacketsCounter and
  // FlowsCounter are taken and reset by other threads with exchange(0).
  std::atomic<std::int64_t> PacketsSent{0};     // packets since the run began
  std::atomic<std::int64_t> FlowsCounter{0};    // flow records since the last reset
  std::atomic<std::int64_t> PacketsCounter{0};  // packets since the last reset

  // Starts a suspended sender's thread; a second call does nothing.
  void Start();
  // Asks the thread to stop after the packet under way (before it begins: it never runs).
  void Terminate();
  // Blocks until the thread has ended; returns at once when it never started.
  void WaitFor();
  // True once the thread has ended (by a stop, a limit or a failure).
  bool Finished() const;
  // The message of the failure that ended the thread; empty when none.
  std::string FailureMessage() const;

 protected:
  // The thread body: the pacing loop.
  virtual void Execute();
  // Counts, builds and sends one packet.
  void SendPacket();
  // Seams for tests that count waits instead of timing them.
  virtual void SleepMs(std::uint32_t milliseconds);
  virtual void YieldSlice();

 private:
  void Run();

  std::unique_ptr<TUdpClient> Client;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::uint32_t FFlowSequence = 0;  // records sent in earlier packets, wrapping (sender thread)
  mutable std::mutex FFailureLock;  // guards FFailure
  std::string FFailure;
};

}  // namespace vandrel
