// A UDP receiver on 127.0.0.1 for tests: bound to a port of the system's choosing, it collects
// every datagram that arrives. A thread of its own keeps reading the socket, so that a sender
// faster than the test never fills the socket's buffer. Owns its socket and its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::testing {

struct TReceivedDatagram {
  std::vector<std::uint8_t> Bytes;
  std::string SourceAddress;  // dotted IPv4 address of the sender
};

class TLoopbackReceiver {
 public:
  TLoopbackReceiver();  // throws std::runtime_error when the socket cannot be set up
  ~TLoopbackReceiver();
  TLoopbackReceiver(const TLoopbackReceiver&) = delete;
  TLoopbackReceiver& operator=(const TLoopbackReceiver&) = delete;

  std::uint16_t Port() const { return FPort; }
  // Every datagram that arrived since the last call, those still waiting in the socket included;
  // does not wait for more.
  std::vector<TReceivedDatagram> Drain();

 private:
  void ReadWaiting();  // reads what the socket holds into FReceived; FLock must be held
  void Run();

  int FSocket = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;  // guards FReceived and the reading of the socket
  std::vector<TReceivedDatagram> FReceived;
  std::thread FThread;
};

// A UDP port on 127.0.0.1 that was free a moment ago (for a server that must be told its port).
std::uint16_t FreeLoopbackPort();

// Whether some socket is bound to 127.0.0.1:Port right now.
bool LoopbackPortInUse(std::uint16_t Port);

}  // namespace vandrel::testing
