// A UDP socket bound to a loopback address on a port the system picks, for tests and benchmarks
// that check or count what is sent to it. It is read one of two ways:
//  - on demand, by its owner: Receive() waits for the next datagram, Drain() takes those queued;
//  - by a thread of its own, started with StartDraining(), so that a sender faster than the test
//    never fills the socket's buffer. The thread collects every datagram for Receive() and
//    Drain(), or, for a benchmark, only counts them (TakeCount()).
// Owns its socket and its thread; the destructor stops the thread and closes the socket. The
// member functions are for the owner's thread only; the receiving thread touches nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vandrel::testing {

struct TReceivedDatagram {
  std::vector<std::uint8_t> Bytes;
  std::string FromAddress;  // the sender's address as text (dotted for IPv4)
  std::uint16_t FromPort = 0;
};

// What several exporters sent, put back in the order of their turns: the datagrams of one
// exporter arrive in order, but a sender's batches go out exporter by exporter. Exporters are told
// apart by their source address and port, and numbered by the arrival of their first datagram (a
// sender's first datagram of each socket goes out alone, in turn).
std::vector<TReceivedDatagram> InTurnOrder(const std::vector<TReceivedDatagram>& Got);

// How the receiving thread started by StartDraining() works.
struct TDrainOptions {
  // Keep no datagram, only count them: for benchmarks, where storing them would cost more than
  // sending them. Receive() and Drain() may not be used then.
  bool CountOnly = false;
  // Never sleep in the kernel: look at the socket without waiting, over and over. No sender
  // then pays for waking the receiver, but the thread takes a processor to itself.
  bool Spin = false;
  // Runs first on the receiving thread, e.g. to pin it to a processor.
  std::function<void()> OnStart;
};

class TLoopbackReceiver {
 public:
  // Binds BindAddress, an IPv4 address in dotted text or an IPv6 address, on a free port. Throws
  // std::invalid_argument for an address it cannot bind to in principle and std::runtime_error
  // when the socket cannot be set up.
  explicit TLoopbackReceiver(std::string_view BindAddress = "127.0.0.1");
  ~TLoopbackReceiver();
  TLoopbackReceiver(const TLoopbackReceiver&) = delete;
  TLoopbackReceiver& operator=(const TLoopbackReceiver&) = delete;

  std::uint16_t Port() const { return FPort; }

  // Asks for a receive buffer of Bytes: past the system's limit where the process may, up to it
  // elsewhere.
  void SetReceiveBuffer(int Bytes);

  // Starts the receiving thread; at most once.
  void StartDraining(TDrainOptions Options = {});

  // The next datagram, waiting at most TimeoutMs (0: only what is there); nothing when none
  // came in time.
  std::optional<TReceivedDatagram> Receive(int TimeoutMs);
  // Every datagram that arrived and was not taken yet, those still waiting in the socket
  // included; does not wait for more.
  std::vector<TReceivedDatagram> Drain();
  // How many datagrams were read from the socket since the last call, by any of the ways above.
  std::int64_t TakeCount() { return FCount.exchange(0); }

 private:
  // Reads one datagram that is waiting into FReceived without waiting; false when none was.
  // FLock must be held.
  bool ReadOne();
  void ReadWaiting();  // ReadOne until the socket is empty; FLock must be held
  void Collect(bool Spin);
  void Count(bool Spin);

  int FSocket = -1;
  std::uint16_t FPort = 0;
  bool FDraining = false;   // set before the thread starts
  bool FCountOnly = false;  // likewise
  std::atomic<bool> FStop{false};
  std::atomic<std::int64_t> FCount{0};
  std::mutex FLock;  // guards FReceived, FBuffer and the reading of the socket while collecting
  std::condition_variable FArrived;  // FReceived got more
  std::deque<TReceivedDatagram> FReceived;
  std::vector<std::uint8_t> FBuffer;
  std::thread FThread;
};

// A UDP port on 127.0.0.1 that was free a moment ago (for a server that must be told its port).
std::uint16_t FreeLoopbackPort();

// Whether some socket is bound to 127.0.0.1:Port right now.
bool LoopbackPortInUse(std::uint16_t Port);

}  // namespace vandrel::testing
