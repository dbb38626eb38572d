#include "engine/metricstext.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats.h"

namespace vandrel {

namespace {

// A label value with its backslashes, double quotes and line feeds escaped, as both formats want.
std::string Escaped(std::string_view Value) {
  std::string out;
  out.reserve(Value.size());
  for (const char c : Value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double Value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  return std::string(buffer, result.ptr);
}

// Writes the families: each one's HELP and TYPE, then its samples.
class TWriter {
 public:
  explicit TWriter(TExposition Format) : FOpen(Format == TExposition::OpenMetrics) {}

  // A counter family Name (without _total): its samples are named Name_total.
  void Counter(std::string_view Name, std::string_view Help) { Family(Name, "counter", Help); }
  void Gauge(std::string_view Name, std::string_view Help) { Family(Name, "gauge", Help); }
  // An info family Name: its one sample is Name_info (OpenMetrics' info type; a gauge of 1 in
  // the text format, as Prometheus' own exporters write it).
  void Info(std::string_view Name, std::string_view Help) {
    if (FOpen) {
      Family(Name, "info", Help);
    } else {
      Family(std::string(Name) + "_info", "gauge", Help);
    }
  }
  void Sample(std::string_view Name, std::string_view Labels, std::string_view Value) {
    FText.append(Name);
    if (!Labels.empty()) {
      FText += '{';
      FText.append(Labels);
      FText += '}';
    }
    FText += ' ';
    FText.append(Value);
    FText += '\n';
  }
  std::string Finish() {
    if (FOpen) FText += "# EOF\n";
    return std::move(FText);
  }

 private:
  void Family(std::string_view Name, std::string_view Type, std::string_view Help) {
    // OpenMetrics names a counter family without its _total; the text format names the samples.
    const std::string name = std::string(Name) + (Type == "counter" && !FOpen ? "_total" : "");
    FText += "# HELP " + name + " ";
    FText.append(Help);
    FText += "\n# TYPE " + name + " ";
    FText.append(Type);
    FText += '\n';
  }

  bool FOpen;
  std::string FText;
};

// One exporter counter: its name (without vandrel_ and _total), help, and the number it takes
// from a tally.
struct TTallyCounter {
  const char* Name;
  const char* Help;
  std::uint64_t TExporterTally::*Field;
  bool OfRecordCounts = false;  // only with TMetricsSnapshot::RecordCounts
};

constexpr TTallyCounter TallyCounters[] = {
    {"datagrams_built", "Datagrams built, each once whatever the faults did to it.",
     &TExporterTally::Datagrams},
    {"datagrams_sent",
     "Datagrams the transport took, as a collector counts them (a duplicate twice, a dropped "
     "one not at all).",
     &TExporterTally::DatagramsSent},
    {"records_built", "Flow records (sFlow: flow samples) in the datagrams built.",
     &TExporterTally::Records},
    {"records_sent", "Flow records (sFlow: flow samples) in the datagrams sent.",
     &TExporterTally::RecordsSent},
    {"record_packets", "Packets the flow records built count, added up.", &TExporterTally::Packets,
     true},
    {"record_bytes", "Bytes the flow records built count, added up.", &TExporterTally::Bytes,
     true},
    {"sequence_gaps",
     "Breaks in the sequence a collector sees: runs of dropped datagrams followed by one sent.",
     &TExporterTally::Gaps},
    {"send_errors",
     "Datagrams a transport gave up while it had no connection (TCP); a failure that ends the "
     "run shows in vandrel_run_state.",
     &TExporterTally::NotSent},
};

// The faults put in, by kind.
struct TFaultKind {
  const char* Kind;
  std::uint64_t TExporterTally::*Field;
};

constexpr TFaultKind FaultKinds[] = {
    {"drop", &TExporterTally::Dropped},
    {"duplicate", &TExporterTally::Duplicated},
    {"reorder", &TExporterTally::Reordered},
    {"reboot", &TExporterTally::Reboots},
    {"template_late", &TExporterTally::TemplatesLate},
};

// The series of the exporters' counters: one per exporter, or one for all of them.
struct TSeries {
  std::string Labels;
  TExporterTally Tally;
};

std::vector<TSeries> SeriesOf(const TMetricsSnapshot& Snapshot) {
  const std::string format =
      "format=\"" + std::string(FormatInfo(Snapshot.Format).Word) + "\"";
  std::vector<TSeries> series;
  if (Snapshot.PerExporter) {
    for (const TMetricsExporter& exporter : Snapshot.ExporterCounters) {
      series.push_back({"exporter=\"" + Escaped(exporter.Name) + "\",domain=\"" +
                            std::to_string(exporter.Domain) + "\"," + format,
                        exporter.Tally});
    }
    return series;
  }
  TSeries all{format, {}};
  for (const TMetricsExporter& exporter : Snapshot.ExporterCounters) {
    for (const TTallyCounter& counter : TallyCounters) {
      all.Tally.*counter.Field += exporter.Tally.*counter.Field;
    }
    for (const TFaultKind& fault : FaultKinds) all.Tally.*fault.Field += exporter.Tally.*fault.Field;
  }
  series.push_back(std::move(all));
  return series;
}

const char* StateWord(TRunState State) {
  switch (State) {
    case TRunState::Starting:
      return "starting";
    case TRunState::Running:
      return "running";
    case TRunState::Finished:
      return "finished";
    case TRunState::Failed:
      return "failed";
  }
  return "starting";
}

}  // namespace

TExposition ExpositionFor(std::string_view Accept) {
  double open = -1;
  double text = -1;
  while (!Accept.empty()) {
    const std::size_t comma = Accept.find(',');
    std::string_view range = Accept.substr(0, comma);
    Accept = comma == std::string_view::npos ? std::string_view() : Accept.substr(comma + 1);
    const std::size_t semicolon = range.find(';');
    std::string_view type = range.substr(0, semicolon);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    double quality = 1;
    if (semicolon != std::string_view::npos) {
      const std::string parameters(range.substr(semicolon));
      if (const std::size_t q = parameters.find(";q="); q != std::string::npos) {
        quality = std::strtod(parameters.c_str() + q + 3, nullptr);
      } else if (const std::size_t spaced = parameters.find("; q="); spaced != std::string::npos) {
        quality = std::strtod(parameters.c_str() + spaced + 4, nullptr);
      }
    }
    if (type == "application/openmetrics-text") {
      if (quality > open) open = quality;
    } else if (type == "text/plain" || type == "text/*" || type == "*/*") {
      if (quality > text) text = quality;
    }
  }
  return open > 0 && open > text ? TExposition::OpenMetrics : TExposition::Prometheus;
}

const char* MetricsContentType(TExposition Format) {
  return Format == TExposition::OpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

std::string MetricsText(const TMetricsSnapshot& Snapshot, TExposition Format) {
  TWriter out(Format);
  const std::vector<TSeries> series = SeriesOf(Snapshot);
  for (const TTallyCounter& counter : TallyCounters) {
    if (counter.OfRecordCounts && !Snapshot.RecordCounts) continue;
    const std::string name = std::string("vandrel_") + counter.Name;
    out.Counter(name, counter.Help);
    for (const TSeries& one : series) {
      out.Sample(name + "_total", one.Labels, std::to_string(one.Tally.*counter.Field));
    }
  }
  out.Counter("vandrel_faults", "Faults put in on purpose, by kind.");
  for (const TSeries& one : series) {
    for (const TFaultKind& fault : FaultKinds) {
      out.Sample("vandrel_faults_total", one.Labels + ",kind=\"" + fault.Kind + "\"",
                 std::to_string(one.Tally.*fault.Field));
    }
  }
  out.Counter("vandrel_packets_missed",
              "Datagrams the rate's schedule skipped after stalls of the sender.");
  out.Sample("vandrel_packets_missed_total", "", std::to_string(Snapshot.PacketsMissed));

  out.Gauge("vandrel_target_rate_packets_per_second",
            "The rate asked for (--rate); 0 when a pacing mode paces the run.");
  out.Sample("vandrel_target_rate_packets_per_second", "", Number(Snapshot.TargetRate));
  out.Gauge("vandrel_exporters", "Exporters this process simulates.");
  out.Sample("vandrel_exporters", "", std::to_string(Snapshot.Exporters));
  out.Gauge("vandrel_sender_threads", "Sender threads of the run.");
  out.Sample("vandrel_sender_threads", "", std::to_string(Snapshot.Threads));
  out.Gauge("vandrel_run_state", "1 for the state the run is in, 0 for the others.");
  for (const TRunState state :
       {TRunState::Starting, TRunState::Running, TRunState::Finished, TRunState::Failed}) {
    out.Sample("vandrel_run_state", std::string("state=\"") + StateWord(state) + "\"",
               state == Snapshot.State ? "1" : "0");
  }
  out.Gauge("vandrel_start_time_seconds", "When the run started, in Unix seconds.");
  out.Sample("vandrel_start_time_seconds", "", Number(Snapshot.StartTime));
  out.Info("vandrel", "The program and the run it sends.");
  out.Sample("vandrel_info",
             "version=\"" + Escaped(Snapshot.Version) + "\",format=\"" +
                 std::string(FormatInfo(Snapshot.Format).Word) + "\",collector=\"" +
                 Escaped(Snapshot.Collector) + "\",seed=\"" + std::to_string(Snapshot.Seed) + "\"",
             "1");
  return out.Finish();
}

}  // namespace vandrel
