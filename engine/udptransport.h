// The UDP transport: an exporter's datagrams to a collector over UDP, through one TUdpClient
// (engine/udpclient.h), which hands a batch to the system with sendmmsg and UDP segmentation and
// falls back where the system refuses them. Datagrams put with Hold are copied and wait for
// Flush, which hands them to the system in one batch (engine/datagramstage.h); the first
// datagram goes alone. The host is resolved and the socket opened at the first send; a failure to
// do so fails that send with nothing taken. Connectionless; messages up to MaxUdpPayload. Used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "engine/datagramstage.h"
#include "engine/transport.h"
#include "engine/udpclient.h"
#include "engine/udplimits.h"

namespace vandrel {

class TUdpTransport : public TStagedTransport {
 public:
  // To Host and the low 16 bits of Port, from BindAddress (empty: any); see
  // TUdpClient::SetDestination.
  TUdpTransport(const std::string& Host, std::int32_t Port, const std::string& BindAddress);
  TUdpTransport(const TUdpTransport&) = delete;
  TUdpTransport& operator=(const TUdpTransport&) = delete;

  TSendResult Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                   const TTickReading& Time) override;
  bool Connectionless() const override { return true; }
  bool HoldsAcrossBatches() const override { return true; }
  std::size_t MaxMessage() const override { return MaxUdpPayload; }
  std::uint16_t LocalPort() const override { return FClient.LocalPort(); }

 private:
  TUdpClient FClient;
};

}  // namespace vandrel
