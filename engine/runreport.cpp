#include "engine/runreport.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <ctime>
#include <nlohmann/json.hpp>

#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

using nlohmann::ordered_json;

// sFlow's counts, for an sFlow run's exporters and totals.
void AddSflowCounts(ordered_json& Json, const TExporterTally& Tally) {
  // An sFlow run counts its flow samples as records, so this value equals "records" in the same
  // object. The keys are appended to an object that must already hold its common counts.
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
  if (Tally.OptionsPort != 0) exporter["options_source_port"] = Tally.OptionsPort;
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
// text FlowFieldValueText prints; an enterprise element as its line gives it ("e9.1": "u4:1-9").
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
  // An enterprise element by its name, its type and values as the line gives them.
  for (const std::string& text : More.Texts) {
    const auto equals = text.find('=');
    if (!IsEnterpriseFieldText(text) || equals == std::string::npos) continue;
    fields[Trim(std::string_view(text).substr(0, equals))] =
        Trim(std::string_view(text).substr(equals + 1));
  }
  if (!fields.empty()) Flow["fields"] = std::move(fields);
  if (!nat.empty()) Flow["nat"] = std::move(nat);
}

}  // namespace

std::string IsoUtcTime(std::chrono::system_clock::time_point Time) {
  // Division truncates toward zero, so a time before 1970 leaves a negative rest, which is
  // borrowed from the seconds. For -1500 ms, seconds is -1 and rest -500; they become -2 and 500,
  // which prints as 23:59:58.500 of the day before the epoch.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long rest = static_cast<long>(millis % 1000);
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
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
  if (Report.Collectors.size() > 1) {
    std::vector<TCollectorCount> sent(Report.Collectors.size());
    for (const TExporterTally& tally : Report.Exporters) {
      for (std::size_t c = 0; c < tally.ToCollectors.size() && c < sent.size(); ++c) {
        sent[c].Datagrams += tally.ToCollectors[c].Datagrams;
        sent[c].Records += tally.ToCollectors[c].Records;
        sent[c].TemplateDatagrams += tally.ToCollectors[c].TemplateDatagrams;
      }
    }
    ordered_json collectors = ordered_json::array();
    for (std::size_t c = 0; c < sent.size(); ++c) {
      collectors.push_back({{"host", Report.Collectors[c]},
                            {"port", Report.Port},
                            {"datagrams", sent[c].Datagrams},
                            {"records", sent[c].Records},
                            {"template_datagrams", sent[c].TemplateDatagrams}});
    }
    report["collectors"] = {{"spread", SpreadWord(Report.Spread)},
                            {"templates_to", TemplatesToWord(Report.TemplatesTo)},
                            {"each", collectors}};
  }
  if (Report.OptionsApart) report["options_apart"] = true;
  if (!Report.Output.Kind.empty()) {
    report["output"] = {{"kind", Report.Output.Kind}, {"path", Report.Output.Path}};
  }
  if (Report.Shards > 0) {
    report["shard"] = {{"index", Report.Shard},
                       {"count", Report.Shards},
                       {"exporters", Report.RunExporters}};
  }
  if (Report.StartAt) report["start_at"] = IsoUtcTime(*Report.StartAt);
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
  // Written only when asked for: a run without them reports as before they existed.
  if (Report.Faults.TemplateClash) report["faults"]["template_clash"] = true;
  if (Report.Faults.RebootNewLayout) report["faults"]["reboot_new_layout"] = true;
  const bool sflow = Report.Format == efSflow;
  const bool tcp = Report.Transport == TTransportKind::Tcp;
  TExporterTally total;
  ordered_json exporters = ordered_json::array();
  for (std::size_t k = 0; k < Report.Exporters.size(); ++k) {
    const TExporterTally& tally = Report.Exporters[k];
    exporters.push_back(
        ExporterJson(Report.FirstExporter + k * Report.ExporterStep, tally, sflow, tcp));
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

namespace {

// The keys of a report that name its setup, which the reports merged must share.
constexpr const char* SetupKeys[] = {"version", "format", "collector", "transport", "seed_text",
                                     "faults"};

// The kind of a report's file output ("pcap", "ipfix-file"), or none: each shard writes a file of
// its own.
ordered_json OutputKind(const ordered_json& Report) {
  // The const operator[] must not be given a missing key, hence the contains test first.
  if (!Report.contains("output") || !Report["output"].is_object()) return nullptr;
  return Report["output"].value("kind", ordered_json(nullptr));
}

// Number fields added up key by key (nested objects too); other values are the first's.
void AddCounts(ordered_json& Sum, const ordered_json& More) {
  // Adding {a: 3, b: {c: 4}, d: 5} to {a: 2, b: {c: 1}} gives {a: 5, b: {c: 5}, d: 5}. Starting
  // from an empty object therefore copies the first report's values whole.
  for (auto it = More.begin(); it != More.end(); ++it) {
    if (!Sum.contains(it.key())) {
      // The parser stores non-negative integers as unsigned, so counts pass the test below;
      // negative or fractional numbers do not and stay as first seen.
      Sum[it.key()] = it.value();
    } else if (it.value().is_number_unsigned() && Sum[it.key()].is_number_unsigned()) {
      Sum[it.key()] = Sum[it.key()].get<std::uint64_t>() + it.value().get<std::uint64_t>();
    } else if (it.value().is_object() && Sum[it.key()].is_object()) {
      AddCounts(Sum[it.key()], it.value());
    }
  }
}

// The collectors of a report of several, without their counts: their hosts and ports, how the
// datagrams were spread and which got the templates; null for a report of one collector. And
// whether the options went from a socket of their own.
ordered_json CollectorSetup(const ordered_json& Report) {
  ordered_json setup = nullptr;
  if (Report.contains("collectors") && Report["collectors"].is_object()) {
    const ordered_json& collectors = Report["collectors"];
    ordered_json hosts = ordered_json::array();
    if (collectors.contains("each") && collectors["each"].is_array()) {
      for (const auto& each : collectors["each"]) {
        hosts.push_back({each.value("host", ""), each.value("port", 0)});
      }
    }
    setup = {{"spread", collectors.value("spread", "")},
             {"templates_to", collectors.value("templates_to", "")},
             {"hosts", std::move(hosts)}};
  }
  return {setup, Report.value("options_apart", false)};
}

// The counts of each collector that a report says it was sent.
constexpr const char* CollectorCountKeys[] = {"datagrams", "records", "template_datagrams"};

// The flows' names of a report, in order.
ordered_json FlowNames(const ordered_json& Report) {
  // Order matters to the comparison, because the merge adds flows by position and not by name.
  ordered_json names = ordered_json::array();
  for (const auto& flow : Report["flows"]) names.push_back(flow.value("name", ""));
  return names;
}

std::string Shown(const ordered_json& Value) {
  return Value.is_string() ? Value.get<std::string>() : Value.dump();
}

}  // namespace

std::string MergeRunReports(const std::vector<TNamedReport>& Reports) {
  if (Reports.empty()) throw Exception("no report to merge");
  std::vector<ordered_json> parsed;
  for (const TNamedReport& named : Reports) {
    ordered_json report = ordered_json::parse(named.Text, nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains("exporters") ||
        !report["exporters"].is_array() || !report.contains("totals") ||
        !report["totals"].is_object() || !report.contains("flows") ||
        !report["flows"].is_array() || !report.contains("seed_text")) {
      throw Exception(named.Name + ": not a vandrel-send run report (--report)");
    }
    parsed.push_back(std::move(report));
  }
  const ordered_json& first = parsed.front();
  const std::string& firstName = Reports.front().Name;
  const ordered_json firstShard = first.value("shard", ordered_json(nullptr));
  std::map<std::uint64_t, std::string> indexes;  // exporter number: the report that has it
  std::map<std::uint64_t, std::string> ids;      // exporter ID: the report that has it
  std::map<std::int64_t, std::string> shards;    // shard index: the report that has it
  const bool clash = first.contains("faults") && first["faults"].is_object() &&
                     first["faults"].value("template_clash", false);
  for (std::size_t r = 0; r < parsed.size(); ++r) {
    const ordered_json& report = parsed[r];
    const std::string& name = Reports[r].Name;
    const auto differs = [&](const std::string& what, const ordered_json& mine,
                             const ordered_json& theirs) {
      throw Exception(name + ": another setup than " + firstName + "'s: its " + what + " is " +
                      Shown(mine) + " where " + firstName + "'s is " + Shown(theirs) +
                      "; only the reports of one run's shards are merged");
    };
    for (const char* key : SetupKeys) {
      const ordered_json mine = report.value(key, ordered_json(nullptr));
      const ordered_json theirs = first.value(key, ordered_json(nullptr));
      if (mine != theirs) differs(std::string(key) == "seed_text" ? "seed" : key, mine, theirs);
    }
    if (OutputKind(report) != OutputKind(first)) {
      differs("file output", OutputKind(report), OutputKind(first));
    }
    if (FlowNames(report) != FlowNames(first)) {
      differs("list of flows", FlowNames(report), FlowNames(first));
    }
    if (CollectorSetup(report) != CollectorSetup(first)) {
      differs("collectors", CollectorSetup(report), CollectorSetup(first));
    }
    const ordered_json shard = report.value("shard", ordered_json(nullptr));
    if (shard.is_null() != firstShard.is_null()) {
      differs("shard", shard.is_null() ? ordered_json("none") : shard,
              firstShard.is_null() ? ordered_json("none") : firstShard);
    }
    if (!shard.is_null()) {
      if (shard.value("count", 0) != firstShard.value("count", 0)) {
        differs("shard count", shard.value("count", 0), firstShard.value("count", 0));
      }
      if (shard.value("exporters", 0) != firstShard.value("exporters", 0)) {
        differs("number of exporters in all", shard.value("exporters", 0),
                firstShard.value("exporters", 0));
      }
      const std::int64_t index = shard.value("index", std::int64_t{-1});
      const auto [at, fresh] = shards.emplace(index, name);
      if (!fresh) {
        throw Exception(name + ": shard " + std::to_string(index) + " again (" + at->second +
                        " is that shard too)");
      }
    }
    for (const auto& exporter : report["exporters"]) {
      const auto index = exporter.value("index", std::uint64_t{0});
      const auto id = exporter.value("id", std::uint64_t{0});
      if (const auto [at, fresh] = indexes.emplace(index, name); !fresh) {
        throw Exception(name + ": exporter " + std::to_string(index) + " is also in " +
                        at->second + "; the reports overlap");
      }
      // Exporters that clash share their ID on purpose.
      if (clash) continue;
      if (const auto [at, fresh] = ids.emplace(id, name); !fresh) {
        throw Exception(name + ": exporter ID " + std::to_string(id) + " is also " + at->second +
                        "'s; the reports overlap");
      }
    }
  }

  ordered_json merged = first;
  ordered_json exporters = ordered_json::array();
  ordered_json totals = ordered_json::object();
  ordered_json flows = first["flows"];
  for (auto& flow : flows) {
    flow["records"] = 0;
    flow["bytes"] = 0;
  }
  std::string start = first.value("start", "");
  std::string end = first.value("end", "");
  std::string ending;
  ordered_json failure = nullptr;
  std::optional<std::uint64_t> missed;
  for (std::size_t r = 0; r < parsed.size(); ++r) {
    const ordered_json& report = parsed[r];
    for (const auto& exporter : report["exporters"]) exporters.push_back(exporter);
    AddCounts(totals, report["totals"]);
    if (r > 0 && merged.contains("collectors")) {
      ordered_json& each = merged["collectors"]["each"];
      const ordered_json& own = report["collectors"]["each"];
      for (std::size_t c = 0; c < each.size() && c < own.size(); ++c) {
        for (const char* key : CollectorCountKeys) {
          each[c][key] = each[c].value(key, std::uint64_t{0}) + own[c].value(key, std::uint64_t{0});
        }
      }
    }
    const ordered_json& own = report["flows"];
    for (std::size_t i = 0; i < own.size() && i < flows.size(); ++i) {
      flows[i]["records"] = flows[i]["records"].get<std::uint64_t>() +
                            own[i].value("records", std::uint64_t{0});
      flows[i]["bytes"] = flows[i]["bytes"].get<std::uint64_t>() +
                          own[i].value("bytes", std::uint64_t{0});
    }
    // The times are ISO texts of one width, which sort as the times do.
    start = std::min(start, report.value("start", start));
    end = std::max(end, report.value("end", end));
    const std::string ownEnding = report.value("ending", "");
    if (ending.empty() || ending == "limit") ending = ownEnding;
    if (failure.is_null() && report.contains("failure") && !report["failure"].is_null()) {
      failure = report["failure"];
    }
    if (report.contains("packets_missed")) {
      missed = missed.value_or(0) + report["packets_missed"].get<std::uint64_t>();
    }
  }
  std::sort(exporters.begin(), exporters.end(), [](const ordered_json& a, const ordered_json& b) {
    return a.value("index", std::uint64_t{0}) < b.value("index", std::uint64_t{0});
  });
  if (!firstShard.is_null()) {
    ordered_json shard = {{"count", firstShard.value("count", 0)},
                          {"exporters", firstShard.value("exporters", 0)}};
    ordered_json list = ordered_json::array();
    for (const auto& [index, name] : shards) list.push_back(index);
    shard["merged"] = std::move(list);
    merged["shard"] = std::move(shard);
  }
  merged["start"] = start;
  merged["end"] = end;
  merged["ending"] = ending;
  merged["failure"] = failure;
  if (missed) merged["packets_missed"] = *missed;
  if (!OutputKind(first).is_null()) {
    ordered_json paths = ordered_json::array();
    for (const ordered_json& report : parsed) paths.push_back(report["output"].value("path", ""));
    merged["output"] = {{"kind", OutputKind(first)}, {"paths", std::move(paths)}};
  }
  merged["totals"] = std::move(totals);
  merged["exporters"] = std::move(exporters);
  merged["flows"] = std::move(flows);
  return merged.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Returns one line without a line end, which is left to the caller. Counts of trouble that are 0,
// an output without a kind and a null Transport are left out.
std::string StatisticsJson(const TSenderCounters& Counters, double ElapsedSeconds,
                           const TRunOutput& Output, const char* Transport) {
  ordered_json line;
  line["elapsed"] = ElapsedSeconds;
  // Taken as it stands: Counters.Packets and Counters.Flows must already be rates, as
  // ElapsedSeconds is only printed and divides nothing.
  line["packets_per_second"] = Counters.Packets;
  line["flows_per_second"] = Counters.Flows;
  line["packets_sent"] = Counters.PacketsSent;
  if (Counters.PacketsMissed != 0) line["packets_missed"] = Counters.PacketsMissed;
  if (!Output.Kind.empty()) line["output"] = {{"kind", Output.Kind}, {"path", Output.Path}};
  if (Counters.PacketsNotSent != 0) line["packets_not_sent"] = Counters.PacketsNotSent;
  if (Transport != nullptr) line["transport"] = Transport;
  // An indent of -1 keeps everything on one line, and JSON escapes a line break inside a path.
  // Bytes that are not UTF-8 are replaced; the default handler would throw.
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vandrel
