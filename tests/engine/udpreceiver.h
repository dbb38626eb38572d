// A UDP socket bound to 127.0.0.1 on a port the system picks, for tests that check what the
// engine puts on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::testing {

struct TReceived {
  std::vector<std::uint8_t> Bytes;
  std::string FromAddress;  // dotted sender address
  std::uint16_t FromPort = 0;
};

class TUdpReceiver {
 public:
  TUdpReceiver();  // throws std::runtime_error when the socket cannot be set up
  ~TUdpReceiver();
  TUdpReceiver(const TUdpReceiver&) = delete;
  TUdpReceiver& operator=(const TUdpReceiver&) = delete;

  std::uint16_t Port() const { return FPort; }
  // The next datagram, waiting at most TimeoutMs; nothing when none came in time.
  std::optional<TReceived> Receive(int TimeoutMs);
  // Every datagram already queued, without waiting.
  std::vector<TReceived> Drain();

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
};

}  // namespace vandrel::testing
