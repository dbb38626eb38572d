#include "engine/clustertransport.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/byteorder.h"

namespace vandrel {

namespace {

std::size_t HeaderSizeOf(TExportFormat Format) { return Format == efNetFlowV9 ? 20 : 16; }

bool Templated(TExportFormat Format) { return Format == efNetFlowV9 || Format == efIpfix; }

}  // namespace

void CutDatagram(std::span<const std::uint8_t> Datagram, TExportFormat Format,
                 std::span<const std::pair<std::size_t, std::size_t>> Parts, std::size_t Count,
                 std::vector<std::uint8_t>& Out) {
  const std::size_t header = HeaderSizeOf(Format);
  Out.assign(Datagram.begin(), Datagram.begin() + static_cast<std::ptrdiff_t>(header));
  for (const auto& [begin, end] : Parts) {
    Out.insert(Out.end(), Datagram.begin() + static_cast<std::ptrdiff_t>(begin),
               Datagram.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // v9 counts the records it holds, IPFIX its octets.
  StoreBe16(Out.data() + 2,
            static_cast<std::uint16_t>(Format == efNetFlowV9 ? Count : Out.size()));
}

TClusterTransport::TClusterTransport(std::vector<std::unique_ptr<TTransport>> Collectors,
                                     std::vector<std::unique_ptr<TTransport>> OptionsSockets,
                                     const TClusterRouting& Routing)
    : FCollectors(std::move(Collectors)),
      FOptionsSockets(std::move(OptionsSockets)),
      FRouting(Routing),
      FCounts(FCollectors.size()) {
  if (FRouting.OptionsApart && FOptionsSockets.size() != FCollectors.size()) {
    FRouting.OptionsApart = false;
  }
}

std::size_t TClusterTransport::MaxMessage() const {
  std::size_t largest = FCollectors.front()->MaxMessage();
  for (const auto& collector : FCollectors) largest = std::min(largest, collector->MaxMessage());
  return largest;
}

std::uint16_t TClusterTransport::OptionsPort() const {
  return FOptionsSockets.empty() ? 0 : FOptionsSockets.front()->LocalPort();
}

bool TClusterTransport::SendTo(std::size_t C, std::span<const std::uint8_t> Message,
                               std::uint32_t Records, bool Templates, bool Options,
                               const TTickReading& Time, std::string& Failure) {
  TTransport& target = Options ? *FOptionsSockets[C] : *FCollectors[C];
  const TSendResult result = target.Put(Message, Time, FHolding);
  if (!result.Failure.empty()) {
    Failure = result.Failure;
    return false;
  }
  ++FCounts[C].Datagrams;
  FCounts[C].Records += Records;
  if (Templates) ++FCounts[C].TemplateDatagrams;
  return true;
}

TSendResult TClusterTransport::Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                                    const TTickReading& Time) {
  TSendResult result;
  for (const auto& datagram : Datagrams) {
    const TSendResult one = PutTagged(datagram, {}, Time, false);
    result.Taken += one.Taken;
    if (!one.Failure.empty()) {
      result.Failure = one.Failure;
      break;
    }
  }
  return result;
}

TSendResult TClusterTransport::Flush() {
  for (auto* group : {&FCollectors, &FOptionsSockets}) {
    for (const auto& transport : *group) {
      TSendResult result = transport->Flush();
      if (!result.Failure.empty()) {
        FHeld = 0;
        return {0, std::move(result.Failure)};
      }
    }
  }
  const std::size_t taken = FHeld;
  FHeld = 0;
  return {taken, {}};
}

TSendResult TClusterTransport::PutTagged(std::span<const std::uint8_t> Datagram,
                                         const TDatagramTag& Tag, const TTickReading& Time,
                                         bool Hold) {
  FHolding = Hold;
  std::size_t before = 0;  // held datagrams that go out now, ahead of this one
  if (!Hold) {
    // This one goes now, after those the collectors' transports hold.
    TSendResult flushed = Flush();
    if (!flushed.Failure.empty()) return flushed;
    before = flushed.Taken;
  }
  TSendResult result = Route(Datagram, Tag, Time);
  if (!result.Failure.empty()) {
    result.Taken = before;
    FHeld = 0;
    return result;
  }
  if (Hold) {
    ++FHeld;
    return {};
  }
  return {before + 1, {}};
}

TSendResult TClusterTransport::Route(std::span<const std::uint8_t> Datagram,
                                     const TDatagramTag& Tag, const TTickReading& Time) {
  const std::size_t n = FCollectors.size();
  const std::size_t to = FRouting.Spread == TSpread::Exporter ? FRouting.Exporter % n
                                                              : static_cast<std::size_t>(FNext % n);
  ++FNext;
  std::string failure;
  const auto failed = [&failure] { return TSendResult{0, failure}; };
  if (!Templated(FRouting.Format) || Tag.TemplatesEnd == 0) {
    if (!SendTo(to, Datagram, Tag.Records, false, false, Time, failure)) return failed();
    return {1, {}};
  }
  const std::size_t header = HeaderSizeOf(FRouting.Format);
  const std::size_t end = Datagram.size();
  const std::size_t templatesEnd = Tag.TemplatesEnd;
  const bool apart = FRouting.OptionsApart && Tag.OptionsBegin < templatesEnd;
  // The templates, without the options when they go apart.
  const std::size_t templatesTo = apart ? Tag.OptionsBegin : templatesEnd;
  const std::size_t templateCount =
      Tag.TemplateRecords + (apart ? 0u : std::size_t{Tag.OptionRecords});
  using TRange = std::pair<std::size_t, std::size_t>;
  for (std::size_t c = 0; c < n; ++c) {
    const bool getsTemplates = FRouting.TemplatesTo == TTemplatesTo::All || c == 0;
    if (c == to) {
      if (getsTemplates && !apart) {
        if (!SendTo(c, Datagram, Tag.Records, true, false, Time, failure)) return failed();
      } else if (getsTemplates) {
        const TRange parts[] = {{header, templatesTo}, {templatesEnd, end}};
        CutDatagram(Datagram, FRouting.Format, parts, templateCount + Tag.Records, FCut);
        if (!SendTo(c, FCut, Tag.Records, true, false, Time, failure)) return failed();
      } else if (Tag.Records > 0) {
        const TRange parts[] = {{templatesEnd, end}};
        CutDatagram(Datagram, FRouting.Format, parts, Tag.Records, FCut);
        if (!SendTo(c, FCut, Tag.Records, false, false, Time, failure)) return failed();
      }
    } else if (getsTemplates) {
      const TRange parts[] = {{header, templatesTo}};
      CutDatagram(Datagram, FRouting.Format, parts, templateCount, FCut);
      if (!SendTo(c, FCut, 0, true, false, Time, failure)) return failed();
    }
    if (apart && getsTemplates) {
      const TRange parts[] = {{Tag.OptionsBegin, templatesEnd}};
      CutDatagram(Datagram, FRouting.Format, parts, Tag.OptionRecords, FCut);
      if (!SendTo(c, FCut, 0, true, true, Time, failure)) return failed();
    }
  }
  return {1, {}};
}

}  // namespace vandrel
