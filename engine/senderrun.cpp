#include "engine/senderrun.h"

#include <utility>

#include "engine/tflowsender.h"

namespace vandrel {

TExportFormat FormatOfVersion(std::int32_t Version) {
  return static_cast<TExportFormat>(ExportVersion(Version));
}

TSimSettings WithOverrides(TSimSettings Settings, const TSenderOverrides& Overrides) {
  if (Overrides.Collector) Settings.Collector = *Overrides.Collector;
  if (Overrides.Port) Settings.CollectorPort = *Overrides.Port;
  if (Overrides.Speed) Settings.Speed = *Overrides.Speed;
  if (Overrides.SpeedMode) Settings.SpeedMode = *Overrides.SpeedMode;
  if (Overrides.Format) Settings.Version = *Overrides.Format;
  if (Overrides.PatternPeriod) Settings.PatternPeriod = *Overrides.PatternPeriod;
  return Settings;
}

TSenderSettings MakeSenderSettings(const TSimSettings& Settings,
                                   const TSenderOverrides& Overrides) {
  const TSimSettings file = WithOverrides(Settings, Overrides);
  TSenderSettings run;
  run.Host = file.Collector;
  run.Port = file.CollectorPort;
  run.Interval = file.Speed;
  run.SpeedMode = file.SpeedMode;
  if (Overrides.BindAddress) run.BindAddress = *Overrides.BindAddress;
  if (Overrides.RatePerSecond) run.RatePerSecond = *Overrides.RatePerSecond;
  if (Overrides.MaxPackets) run.MaxPackets = *Overrides.MaxPackets;
  run.Export.Format = FormatOfVersion(file.Version);
  run.Export.PatternPeriod = PatternPeriod(file.PatternPeriod);
  if (Overrides.DomainId) run.Export.DomainId = *Overrides.DomainId;
  if (Overrides.MaxDatagram) run.Export.MaxDatagram = *Overrides.MaxDatagram;
  if (Overrides.TemplatePackets) run.Export.TemplatePackets = *Overrides.TemplatePackets;
  if (Overrides.TemplateSeconds) run.Export.TemplateSeconds = *Overrides.TemplateSeconds;
  return run;
}

std::optional<std::string> CheckFlowsForFormat(const TSimFlowList& FlowList,
                                               TExportFormat Format) {
  for (int i = 0; i < FlowList.Count(); ++i) {
    const TSimFlow& flow = FlowList.Flows(i);
    if (!flow.Enabled) continue;
    const bool source6 = flow.SourceIp.IsIpv6();
    const bool dest6 = flow.DestIp.IsIpv6();
    if (source6 != dest6) {
      return "The flow \"" + flow.Name +
             "\" has an IPv4 and an IPv6 address: its source and destination must both be IPv4 "
             "or both be IPv6.";
    }
    if (source6 && Format == efNetFlowV5) {
      return "The flow \"" + flow.Name +
             "\" has IPv6 addresses, which NetFlow v5 cannot carry: choose NetFlow v9 or IPFIX.";
    }
  }
  return std::nullopt;
}

std::unique_ptr<tflowsender> StartRun(const TSenderSettings& Settings, TSimFlowList& FlowList) {
  auto sender = std::make_unique<tflowsender>(true);
  sender->Configure(Settings, &FlowList);
  sender->Start();
  return sender;
}

TSenderCounters TakeCounters(tflowsender& Sender) {
  TSenderCounters counters;
  counters.PacketsSent = Sender.PacketsSent.load();
  counters.Packets = Sender.PacketsCounter.exchange(0);
  counters.Flows = Sender.FlowsCounter.exchange(0);
  return counters;
}

TStatisticsTexts StatisticsTexts(const TSenderCounters& Counters) {
  return {std::to_string(Counters.Packets) + " packets/second",
          std::to_string(Counters.Flows) + " flows/second",
          std::to_string(Counters.PacketsSent) + " packets send"};
}

}  // namespace vandrel
