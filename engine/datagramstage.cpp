#include "engine/datagramstage.h"

namespace vandrel {

TSendResult TDatagramStage::Put(std::span<const std::uint8_t> Datagram, const TTickReading& Time,
                                bool Hold) {
  // Nothing held: a datagram that goes at once needs no copy.
  if (FCount == 0 && (!FOpened || !Hold)) {
    FOpened = true;
    return FTarget.Send(std::span<const std::span<const std::uint8_t>>(&Datagram, 1), Time);
  }
  if (FCount == FCopies.size()) FCopies.emplace_back();
  FCopies[FCount++].assign(Datagram.begin(), Datagram.end());
  FTime = Time;
  return Hold ? TSendResult{} : Flush();
}

TSendResult TDatagramStage::Flush() {
  if (FCount == 0) return {};
  FSpans.clear();
  for (std::size_t i = 0; i < FCount; ++i) FSpans.emplace_back(FCopies[i]);
  FCount = 0;
  FOpened = true;
  return FTarget.Send(FSpans, FTime);
}

}  // namespace vandrel
