// The staging of a batching transport: copies of the datagrams handed to it that wait to go out
// together, through the transport's own batch send (TTransport::Send), when the sender says the
// batch is complete (Flush).
//
// The first datagram a transport is given goes out alone and at once, so that a transport that
// cannot open (a host that does not resolve, a bind address not on this machine) fails at that
// datagram, with nothing else taken. A datagram handed on without Hold goes out at once, after
// whatever the stage still holds. The copies' buffers are kept from batch to batch. A stage
// belongs to one transport (borrowed; it owns the stage) and is used by that transport's thread.
//
// TStagedTransport is the base of such a transport: it owns the stage and answers Put, Flush and
// Held through it, so that a transport says only how a batch is sent (Send) and what it is
// (Connectionless, MaxMessage, LocalPort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/transport.h"

namespace vandrel {

class TDatagramStage {
 public:
  explicit TDatagramStage(TTransport& Target) : FTarget(Target) {}
  TDatagramStage(const TDatagramStage&) = delete;
  TDatagramStage& operator=(const TDatagramStage&) = delete;

  // See TTransport::Put and Flush; the held datagrams go out with the time of the latest one.
  TSendResult Put(std::span<const std::uint8_t> Datagram, const TTickReading& Time, bool Hold) {
    // Inline, for the datagrams of a batch after the first: each is only copied.
    if (Hold && FOpened) {
      Keep(Datagram, Time);
      return {};
    }
    return PutAtOnce(Datagram, Time);
  }
  TSendResult Flush();
  std::size_t Held() const { return FCount; }

 private:
  void Keep(std::span<const std::uint8_t> Datagram, const TTickReading& Time) {
    if (FCount == FCopies.size()) FCopies.emplace_back();
    FCopies[FCount++].assign(Datagram.begin(), Datagram.end());
    FTime = Time;
  }
  // A datagram that goes now, after what the stage holds: the first, or one put without Hold.
  TSendResult PutAtOnce(std::span<const std::uint8_t> Datagram, const TTickReading& Time);

  TTransport& FTarget;   // borrowed: the transport that owns this stage
  bool FOpened = false;  // a send has been made
  // The batch under way: Copies[0 .. FCount), in order.
  std::vector<std::vector<std::uint8_t>> FCopies;
  std::size_t FCount = 0;
  std::vector<std::span<const std::uint8_t>> FSpans;
  TTickReading FTime;
};

class TStagedTransport : public TTransport {
 public:
  TStagedTransport(const TStagedTransport&) = delete;
  TStagedTransport& operator=(const TStagedTransport&) = delete;

  TSendResult Put(std::span<const std::uint8_t> Datagram, const TTickReading& Time,
                  bool Hold) final {
    return FStage.Put(Datagram, Time, Hold);
  }
  TSendResult Flush() final { return FStage.Flush(); }
  std::size_t Held() const final { return FStage.Held(); }

 protected:
  TStagedTransport() = default;

 private:
  // Calls the derived transport's Send only once it is made: from Put and Flush.
  TDatagramStage FStage{*this};
};

}  // namespace vandrel
