#include "engine/udptransport.h"

namespace vandrel {

TUdpTransport::TUdpTransport(const std::string& Host, std::int32_t Port,
                             const std::string& BindAddress) {
  FClient.SetDestination(Host, Port, BindAddress);
}

TSendResult TUdpTransport::Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                                const TTickReading&) {
  TSendResult result;
  result.Taken = FClient.SendSome(Datagrams, result.Failure);
  return result;
}

}  // namespace vandrel
