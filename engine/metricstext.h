// A run's metrics as Prometheus scrapes them: pure text from a snapshot of the run's counters.
//
// TMetricsSnapshot is a plain value that a front end fills from a run (TSenderRun::LiveTallies and
// Totals, which only grow and are never reset by a reading) and MetricsText writes it in
// Prometheus' text exposition format 0.0.4 or in OpenMetrics 1.0, whichever ExpositionFor picks
// from an HTTP Accept header. No sockets, no threads: any thread, and the tests call it directly.
//
// The names follow Prometheus' rules: vandrel_ prefix, units in the name, counters end in _total.
// The counters of the exporters carry format="v5|v9|ipfix|sflow"; with PerExporter each exporter
// has its own series (exporter="<bind address, else its number>", domain="<its ID>"), else one
// series holds all of them, so that sum() gives the run's total either way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/flowexport.h"
#include "engine/sendersettings.h"

namespace vandrel {

// Where a run stands: before its senders start, sending, ended by a limit or a signal, ended by a
// failure.
enum class TRunState : std::uint8_t { Starting, Running, Finished, Failed };

// One exporter's counters and the labels that name it.
struct TMetricsExporter {
  std::string Name;         // its bind address, else its number in the run
  std::uint32_t Domain = 0; // v5 engine ID, v9 source ID, IPFIX observation domain, sFlow sub-agent
  TExporterTally Tally;     // the numbers alone are written
};

struct TMetricsSnapshot {
  std::string Version;
  TExportFormat Format = efNetFlowV5;
  std::string Collector;  // "host:port" as the run sends to it
  std::uint64_t Seed = 0;
  double TargetRate = 0;  // packets per second; 0: a pacing mode
  std::int64_t Exporters = 0;
  std::int64_t Threads = 0;
  TRunState State = TRunState::Starting;
  double StartTime = 0;  // Unix seconds
  std::uint64_t PacketsMissed = 0;
  bool PerExporter = false;
  // The run counts its records' packets and bytes (TSenderSettings::CountRecords): only then are
  // vandrel_record_packets_total and vandrel_record_bytes_total written.
  bool RecordCounts = true;
  std::vector<TMetricsExporter> ExporterCounters;
};

enum class TExposition : std::uint8_t { Prometheus, OpenMetrics };

// The format a scraper asked for in its Accept header: OpenMetrics when it prefers
// application/openmetrics-text (by its q values) to text/plain and */*, else the text format.
TExposition ExpositionFor(std::string_view Accept);

// The Content-Type header of an exposition.
const char* MetricsContentType(TExposition Format);

// The snapshot as one exposition (OpenMetrics ends in "# EOF").
std::string MetricsText(const TMetricsSnapshot& Snapshot, TExposition Format);

}  // namespace vandrel
