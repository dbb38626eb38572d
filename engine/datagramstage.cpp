#include "engine/datagramstage.h"

namespace vandrel {

TSendResult TDatagramStage::PutAtOnce(std::span<const std::uint8_t> Datagram,
                                      const TTickReading& Time) {
  FOpened = true;
  // Nothing held: no copy is needed.
  if (FCount == 0) {
    return FTarget.Send(std::span<const std::span<const std::uint8_t>>(&Datagram, 1), Time);
  }
  Keep(Datagram, Time);
  return Flush();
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
