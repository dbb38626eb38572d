// An in-memory transport: keeps every datagram it is given, with its time and its exporter, in
// the order it took them, for tests and for runs whose datagrams are looked at rather than sent.
// It stands in for the UDP transport: it holds and sends batches as that one does
// (engine/datagramstage.h), so that a run on it hands over the datagrams in the same order and at
// the same moments.
//
// Several transports may share one TMemoryWire (one per exporter of a run, as the sockets of a
// run share one collector). The wire has an error switch: FailAfter set to n takes n more
// datagrams and then fails every send with FailureText, as a socket whose collector went away
// would. A wire is used by the sender thread while the run lasts, and read by others only after
// the thread has ended (or under their own ordering).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/datagramstage.h"
#include "engine/transport.h"
#include "engine/udplimits.h"

namespace vandrel {

struct TWireDatagram {
  std::size_t Exporter = 0;
  std::vector<std::uint8_t> Bytes;
  TTickReading Time;
};

struct TMemoryWire {
  std::vector<TWireDatagram> Datagrams;
  std::size_t Sends = 0;  // calls of Send that took or refused something
  // The error switch: how many more datagrams are taken before every send fails.
  std::size_t FailAfter = std::numeric_limits<std::size_t>::max();
  std::string FailureText = "The in-memory wire is closed.";
};

class TMemoryTransport : public TStagedTransport {
 public:
  TMemoryTransport(TMemoryWire& Wire, std::size_t Exporter, bool Connectionless = true)
      : FWire(Wire), FExporter(Exporter), FConnectionless(Connectionless) {}
  TMemoryTransport(const TMemoryTransport&) = delete;
  TMemoryTransport& operator=(const TMemoryTransport&) = delete;

  TSendResult Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                   const TTickReading& Time) override;
  bool Connectionless() const override { return FConnectionless; }
  std::size_t MaxMessage() const override { return MaxUdpPayload; }
  // A port of its own: 20000 + the exporter's number.
  std::uint16_t LocalPort() const override { return static_cast<std::uint16_t>(20000 + FExporter); }

  // A maker of such transports on Wire, one per exporter, for tflowsender::MakeTransport.
  static TTransportMaker Maker(TMemoryWire& Wire);

 private:
  TMemoryWire& FWire;  // borrowed
  std::size_t FExporter;
  bool FConnectionless;
};

}  // namespace vandrel
