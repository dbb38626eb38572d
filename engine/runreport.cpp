#include "engine/runreport.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vandrel {

namespace {

using nlohmann::ordered_json;

// sFlow's counts, for an sFlow run's exporters and totals.
void AddSflowCounts(ordered_json& Json, const TExporterTally& Tally) {
  Json["flow_samples"] = Tally.Records;
  Json["counter_samples"] = Tally.CounterSamples;
  Json["sampled_packets"] = Tally.SampledPackets;
  Json["sampled_bytes"] = Tally.SampledBytes;
}

// A connection's counts, for a TCP run's exporters.
ordered_json ConnectionJson(const TExporterTally& Tally) {
  return {
      {"connects", Tally.Connects},
      {"connect_failures", Tally.ConnectFailures},
      {"connections_lost", Tally.ConnectionsLost},
      {"last_failure", Tally.LastConnectFailure.empty() ? ordered_json(nullptr)
                                                        : ordered_json(Tally.LastConnectFailure)},
      {"datagrams_not_sent", Tally.NotSent},
      {"records_not_sent", Tally.NotSentRecords},
  };
}

ordered_json ExporterJson(std::size_t Index, const TExporterTally& Tally, bool Sflow, bool Tcp) {
  ordered_json exporter;
  exporter["index"] = Index;
  exporter["address"] = Tally.Address.empty() ? ordered_json(nullptr) : ordered_json(Tally.Address);
  exporter["source_port"] = Tally.SourcePort;
  exporter["id"] = Tally.Id;
  exporter["datagrams"] = Tally.Datagrams;
  exporter["records"] = Tally.Records;
  exporter["datagrams_sent"] = Tally.DatagramsSent;
  exporter["records_sent"] = Tally.RecordsSent;
  exporter["packets"] = Tally.Packets;
  exporter["bytes"] = Tally.Bytes;
  const bool any = Tally.Datagrams > 0;
  exporter["first_sequence"] = any ? ordered_json(Tally.FirstSequence) : ordered_json(nullptr);
  exporter["last_sequence"] = any ? ordered_json(Tally.LastSequence) : ordered_json(nullptr);
  if (Sflow) AddSflowCounts(exporter, Tally);
  exporter["faults"] = {
      {"dropped", Tally.Dropped},
      {"dropped_records", Tally.DroppedRecords},
      {"gaps", Tally.Gaps},
      {"duplicated", Tally.Duplicated},
      {"reordered", Tally.Reordered},
      {"reboots", Tally.Reboots},
      {"templates_late", Tally.TemplatesLate},
  };
  if (Tcp) exporter["connection"] = ConnectionJson(Tally);
  return exporter;
}

// A flow's more fields as its report entry shows them: "fields" and "nat", each an object of
// the fields by their names in the flow line, a plain number as a number, anything else as the
// text FlowFieldValueText prints.
void AddMoreFields(ordered_json& Flow, const TFlowFields& More) {
  ordered_json fields = ordered_json::object();
  ordered_json nat = ordered_json::object();
  for (std::size_t i = 0; i < ffCount; ++i) {
    const auto field = static_cast<TFlowField>(i);
    if (!More.Has(field)) continue;
    const std::string key(FlowFieldKeys[field]);
    ordered_json value;
    switch (field) {
      case ffNextHop:
      case ffBgpNextHop:
      case ffPostNatSource:
      case ffPostNatDest:
      case ffMpls:
      case ffDirection:
      case ffApplication:
        value = FlowFieldValueText(More, field);
        break;
      default:
        value = More.Number(field);
        break;
    }
    ((NatFlowFields & FlowFieldBit(field)) != 0 ? nat : fields)[key] = std::move(value);
  }
  if (!fields.empty()) Flow["fields"] = std::move(fields);
  if (!nat.empty()) Flow["nat"] = std::move(nat);
}

}  // namespace

std::string IsoUtcTime(std::chrono::system_clock::time_point Time) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long rest = static_cast<long>(millis % 1000);
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest);
  return text;
}

std::string RunReportText(const TRunReport& Report) {
  ordered_json report;
  report["version"] = Report.Version;
  report["format"] = std::string(FormatInfo(Report.Format).Word);
  report["collector"] = {{"host", Report.Collector}, {"port", Report.Port}};
  report["transport"] = TransportWord(Report.Transport);
  if (!Report.Output.Kind.empty()) {
    report["output"] = {{"kind", Report.Output.Kind}, {"path", Report.Output.Path}};
  }
  report["start"] = IsoUtcTime(Report.Start);
  report["end"] = IsoUtcTime(Report.End);
  report["seed"] = Report.Seed;
  report["seed_text"] = std::to_string(Report.Seed);  // exact where JSON numbers are doubles
  report["ending"] = Report.Ending;
  report["failure"] = Report.Failure.empty() ? ordered_json(nullptr) : ordered_json(Report.Failure);
  if (Report.PacketsMissed) report["packets_missed"] = *Report.PacketsMissed;
  report["faults"] = {
      {"drop", Report.Faults.Drop},
      {"duplicate", Report.Faults.Duplicate},
      {"reorder", Report.Faults.Reorder},
      {"reboot_every", Report.Faults.RebootSeconds},
      {"template_late", Report.Faults.TemplatesLate},
  };
  const bool sflow = Report.Format == efSflow;
  const bool tcp = Report.Transport == TTransportKind::Tcp;
  TExporterTally total;
  ordered_json exporters = ordered_json::array();
  for (std::size_t k = 0; k < Report.Exporters.size(); ++k) {
    const TExporterTally& tally = Report.Exporters[k];
    exporters.push_back(ExporterJson(k, tally, sflow, tcp));
    total.Datagrams += tally.Datagrams;
    total.Records += tally.Records;
    total.DatagramsSent += tally.DatagramsSent;
    total.RecordsSent += tally.RecordsSent;
    total.Packets += tally.Packets;
    total.Bytes += tally.Bytes;
    total.Dropped += tally.Dropped;
    total.DroppedRecords += tally.DroppedRecords;
    total.CounterSamples += tally.CounterSamples;
    total.SampledPackets += tally.SampledPackets;
    total.SampledBytes += tally.SampledBytes;
    total.Connects += tally.Connects;
    total.ConnectFailures += tally.ConnectFailures;
    total.ConnectionsLost += tally.ConnectionsLost;
    total.NotSent += tally.NotSent;
    total.NotSentRecords += tally.NotSentRecords;
  }
  report["totals"] = {
      {"datagrams", total.Datagrams},
      {"records", total.Records},
      {"datagrams_sent", total.DatagramsSent},
      {"records_sent", total.RecordsSent},
      {"packets", total.Packets},
      {"bytes", total.Bytes},
      {"dropped", total.Dropped},
      {"dropped_records", total.DroppedRecords},
  };
  if (sflow) AddSflowCounts(report["totals"], total);
  if (tcp) {
    ordered_json& totals = report["totals"];
    totals["connects"] = total.Connects;
    totals["connect_failures"] = total.ConnectFailures;
    totals["connections_lost"] = total.ConnectionsLost;
    totals["datagrams_not_sent"] = total.NotSent;
    totals["records_not_sent"] = total.NotSentRecords;
  }
  report["exporters"] = std::move(exporters);
  ordered_json flows = ordered_json::array();
  for (std::size_t i = 0; i < Report.FlowNames.size(); ++i) {
    const TFlowTally tally = i < Report.Flows.size() ? Report.Flows[i] : TFlowTally{};
    ordered_json flow = {{"index", i},
                         {"name", Report.FlowNames[i]},
                         {"records", tally.Records},
                         {"bytes", tally.Bytes}};
    if (i < Report.FlowMore.size() && Report.FlowMore[i]) AddMoreFields(flow, *Report.FlowMore[i]);
    flows.push_back(std::move(flow));
  }
  report["flows"] = std::move(flows);
  // Names come from a file of any encoding: bytes that are not UTF-8 become U+FFFD.
  return report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string StatisticsJson(const TSenderCounters& Counters, double ElapsedSeconds,
                           const TRunOutput& Output, const char* Transport) {
  ordered_json line;
  line["elapsed"] = ElapsedSeconds;
  line["packets_per_second"] = Counters.Packets;
  line["flows_per_second"] = Counters.Flows;
  line["packets_sent"] = Counters.PacketsSent;
  if (Counters.PacketsMissed != 0) line["packets_missed"] = Counters.PacketsMissed;
  if (!Output.Kind.empty()) line["output"] = {{"kind", Output.Kind}, {"path", Output.Path}};
  if (Counters.PacketsNotSent != 0) line["packets_not_sent"] = Counters.PacketsNotSent;
  if (Transport != nullptr) line["transport"] = Transport;
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vandrel
