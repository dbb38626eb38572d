#include "engine/memorytransport.h"

namespace vandrel {

TSendResult TMemoryTransport::Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                                   const TTickReading& Time) {
  TSendResult result;
  if (Datagrams.empty()) return result;
  ++FWire.Sends;
  for (const std::span<const std::uint8_t> datagram : Datagrams) {
    if (FWire.FailAfter == 0) {
      result.Failure = FWire.FailureText;
      break;
    }
    --FWire.FailAfter;
    FWire.Datagrams.push_back(
        {FExporter, std::vector<std::uint8_t>(datagram.begin(), datagram.end()), Time});
    ++result.Taken;
  }
  return result;
}

TTransportMaker TMemoryTransport::Maker(TMemoryWire& Wire) {
  return [&Wire](std::size_t Exporter, const std::string&) {
    return std::make_unique<TMemoryTransport>(Wire, Exporter);
  };
}

}  // namespace vandrel
