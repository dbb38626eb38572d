// The transport of an exporter that sends to several collectors, or its options from a socket
// of their own: it routes each datagram by what the encoder noted of it (TDatagramTag) to
// transports of its own, one per collector (and, with the options apart, a second one per
// collector, which leaves from another local port).
//
// The datagrams are spread over the collectors one after the other (TSpread::Datagram: the
// exporter's n-th datagram to collector n mod N) or all of exporter k's to collector k mod N
// (TSpread::Exporter). A v9 or IPFIX datagram that carries the templates is cut where the encoder
// noted them: the collector it goes to gets it whole when it is one that gets the templates (all
// of them, or the first alone: TTemplatesTo), else its data alone (nothing when it holds no data
// records); every other collector that gets the templates gets them alone, in a message of their
// own (the datagram's header, with the v9 count or the IPFIX length of what it holds). With the
// options apart, the options templates and data leave those messages and go, in one of their
// own, from the collector's second socket. NetFlow v5 and sFlow datagrams carry no templates and
// are only spread.
//
// The messages of a datagram put with Hold wait in the collectors' transports (each batches as the
// UDP transport does) until Flush, which sends them all and takes every datagram held; one put
// without Hold goes at once, after those. A send that fails fails the datagrams not yet taken,
// even when messages cut from them went to other collectors; the counts of each collector
// count the messages handed on. Connectionless; one sender thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/formats.h"
#include "engine/transport.h"

namespace vandrel {

// The message that holds Datagram's header and the byte ranges Parts of it (offsets from its
// start, in order, after the header), with the v9 count set to Count or the IPFIX length to its
// size, written into Out. Format is v9 or IPFIX.
void CutDatagram(std::span<const std::uint8_t> Datagram, TExportFormat Format,
                 std::span<const std::pair<std::size_t, std::size_t>> Parts, std::size_t Count,
                 std::vector<std::uint8_t>& Out);

struct TClusterRouting {
  TSpread Spread = TSpread::Datagram;
  TTemplatesTo TemplatesTo = TTemplatesTo::All;
  bool OptionsApart = false;  // the options from a second socket per collector
  TExportFormat Format = efNetFlowV5;
  std::size_t Exporter = 0;   // the run's exporter number, for TSpread::Exporter
};

class TClusterTransport : public TTransport {
 public:
  // Collectors: a transport to each collector (at least one); OptionsSockets: with
  // Routing.OptionsApart, a second one to each, else empty.
  TClusterTransport(std::vector<std::unique_ptr<TTransport>> Collectors,
                    std::vector<std::unique_ptr<TTransport>> OptionsSockets,
                    const TClusterRouting& Routing);
  TClusterTransport(const TClusterTransport&) = delete;
  TClusterTransport& operator=(const TClusterTransport&) = delete;

  // Without a tag: a datagram that carries nothing to cut, spread as the others.
  TSendResult Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                   const TTickReading& Time) override;
  TSendResult PutTagged(std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag,
                        const TTickReading& Time, bool Hold) override;
  TSendResult Flush() override;
  std::size_t Held() const override { return FHeld; }
  bool Routes() const override { return true; }
  std::vector<TCollectorCount> CollectorCounts() const override { return FCounts; }
  bool Connectionless() const override { return true; }
  std::size_t MaxMessage() const override;
  // The first collector's flows socket.
  std::uint16_t LocalPort() const override { return FCollectors.front()->LocalPort(); }
  // The first collector's options socket; 0 without one or before it sent.
  std::uint16_t OptionsPort() const;

 private:
  // Hands the messages of Datagram to the collectors' transports.
  TSendResult Route(std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag,
                    const TTickReading& Time);
  // Hands Message to collector C's transport (its options socket's with Options), counting it.
  bool SendTo(std::size_t C, std::span<const std::uint8_t> Message, std::uint32_t Records,
              bool Templates, bool Options, const TTickReading& Time, std::string& Failure);

  std::vector<std::unique_ptr<TTransport>> FCollectors;
  std::vector<std::unique_ptr<TTransport>> FOptionsSockets;
  TClusterRouting FRouting;
  std::uint64_t FNext = 0;  // datagrams routed: the next one's place in the round
  std::size_t FHeld = 0;    // datagrams put with Hold whose messages the transports may hold
  bool FHolding = false;    // the datagram being routed was put with Hold
  std::vector<TCollectorCount> FCounts;
  std::vector<std::uint8_t> FCut;  // the message being cut
};

}  // namespace vandrel
