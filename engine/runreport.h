// The run report of vandrel-send and its statistics as JSON lines.
//
// TRunReport is a plain value about one finished run: the front end fills it once the sender's
// thread has ended (the tallies are read after WaitFor) and RunReportText turns it into one JSON
// document, whose fields README.md describes (written with WriteTextFile, flows/textfile.h, so that
// a reader finds the old file or the new one whole, never a part). StatisticsJson is the
// statistics line as one JSON object. Plain functions of their arguments: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "engine/senderrun.h"

namespace vandrel {

// Where a run's datagrams went when not to the collector's socket: Kind "pcap" or "ipfix-file"
// and the file's path; an empty Kind for a run that sends. The report and the JSON statistics
// lines name it as "output": {"kind": ..., "path": ...}.
struct TRunOutput {
  std::string Kind;
  std::string Path;
};

struct TRunReport {
  std::string Version;  // the program's version
  TExportFormat Format = efNetFlowV5;
  std::string Collector;
  std::int32_t Port = 0;
  TTransportKind Transport = TTransportKind::Udp;
  TRunOutput Output;  // a file output; none for a run that sends
  std::chrono::system_clock::time_point Start;
  std::chrono::system_clock::time_point End;
  std::uint64_t Seed = 0;  // the seed of the records and of the faults
  TSenderFaults Faults;    // the faults asked for
  std::string Ending;      // "limit", "signal", "output closed" or "failure"
  std::string Failure;     // the failure's message; empty when none
  // With a rate: the packets its schedule skipped after stalls of the sender (none after short
  // ones, which are caught up); reported only when set.
  std::optional<std::uint64_t> PacketsMissed;
  // A shard of a run split between processes (ShardOf): its index and the number of shards
  // (Shards 0: a run of one process), the run's exporters in all, and the wall-clock time it
  // waited for (--start-at), if any. Exporters[i] is then the run's exporter
  // FirstExporter + i * ExporterStep, and the report names it by that number.
  int Shard = 0;
  int Shards = 0;
  std::int32_t RunExporters = 1;
  std::size_t FirstExporter = 0;
  std::size_t ExporterStep = 1;
  std::optional<std::chrono::system_clock::time_point> StartAt;
  std::vector<TExporterTally> Exporters;
  // Several collectors: all of them (Collector the first), at Port, how the datagrams were
  // spread and which got the templates; the report adds up what each was sent (the exporters'
  // ToCollectors). OptionsApart: the options left from a socket of their own.
  std::vector<std::string> Collectors;
  TSpread Spread = TSpread::Datagram;
  TTemplatesTo TemplatesTo = TTemplatesTo::All;
  bool OptionsApart = false;
  // The flows of the list in order, with their records (missing tallies count as none).
  std::vector<std::string> FlowNames;
  std::vector<TFlowTally> Flows;
  // The flows' more fields in list order (none for a flow without them, and missing entries
  // count as none): a flow's entry shows them as "fields" and its NAT profile as "nat".
  std::vector<std::optional<TFlowFields>> FlowMore;
};

// The report as a JSON document, ending in a line feed.
std::string RunReportText(const TRunReport& Report);

// One statistics reading as a JSON object on one line (no line feed): "elapsed" seconds since the
// start, "packets_per_second", "flows_per_second" and "packets_sent", the counters of the text
// line, "packets_missed" when not 0, "output" for a file output, and "packets_not_sent" when not 0
// and "transport" when Transport is given.
std::string StatisticsJson(const TSenderCounters& Counters, double ElapsedSeconds,
                           const TRunOutput& Output = {}, const char* Transport = nullptr);

// A run report's file name (for messages) and its text.
struct TNamedReport {
  std::string Name;
  std::string Text;
};

// The reports of the shards of one run (or of runs of one setup with distinct exporters) added up
// into one report: the exporters of all, in the order of their numbers, the totals and the flows'
// records added up, the earliest start and the latest end, and "shard" listing the shards merged.
// Fails with Exception, naming the file, for a text that is no run report, for reports of
// different setups (version, format, collector, transport, seed, faults, flows, several
// collectors and how they were sent to, shard count or exporters in all) and for exporters whose
// number or ID comes in two reports (the ID alone may, in runs with --template-clash). Each
// collector's counts of several are added up.
std::string MergeRunReports(const std::vector<TNamedReport>& Reports);

// "2026-12-16T05:30:01.250Z": UTC with milliseconds.
std::string IsoUtcTime(std::chrono::system_clock::time_point Time);

}  // namespace vandrel
