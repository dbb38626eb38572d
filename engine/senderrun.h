// One run of the sender, as the window and vandrel-send start it.
//
// MakeSenderSettings turns a simulation file's settings and the command line's overrides into
// the run's TSenderSettings (engine/sendersettings.h), once; a front end that has applied the
// overrides and expanded --bind for its own checks hands the results to RunSettingsOf instead.
// StartRun makes the TSenderRun that both front ends use: it splits the run's exporters between its
// sender threads once, starts them, and merges what they report. TRateReader and StatisticsTexts
// read its counters the way both show them. All of this runs on the thread that owns the run (the
// window's, or vandrel-send's main thread); only the senders' counters are read across threads,
// with atomic operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "engine/sendersettings.h"
#include "engine/tflowsender.h"
#include "flows/simfile.h"
#include "flows/simflow.h"

namespace vandrel {

// What the command line may change. The first four, Format, PatternPeriod, SamplingRate and Sampler
// replace the file's own settings (and so show in a printed setup); the others exist only for a
// run.
struct TSenderOverrides {
  std::optional<std::string> Collector;
  std::optional<std::int32_t> Port;
  std::optional<std::int32_t> Speed;
  std::optional<std::int32_t> SpeedMode;
  std::optional<std::string> BindAddress;  // one address, a range or a prefix (ExpandBindAddresses)
  std::optional<std::int32_t> Exporters;
  TSenderFaults Faults;
  std::optional<double> RatePerSecond;
  std::optional<std::uint32_t> Burst;  // with a rate: datagrams a wake-up sends at least
  std::optional<std::uint64_t> MaxPackets;
  std::optional<TExportFormat> Format;        // the file's version key
  std::optional<std::int32_t> PatternPeriod;  // the file's patternperiod key, seconds above 0
  std::optional<std::uint32_t> DomainId;
  std::optional<std::size_t> MaxDatagram;
  std::optional<std::uint32_t> TemplatePackets;
  std::optional<std::uint32_t> TemplateSeconds;
  std::optional<std::uint32_t> SamplingRate;    // sFlow: one packet in N, 1 and more (samplingrate)
  std::optional<std::uint32_t> CounterSeconds;  // sFlow: counter samples every S seconds; 0: none
  std::optional<std::string> Agent;             // sFlow: every exporter's agent address
  bool SflowExpanded = false;                   // sFlow: expanded samples
  std::optional<TTransportKind> Transport;      // UDP (every format) or TCP (IPFIX)
  std::optional<TSamplerFields> Sampler;        // v9: the sampler's fields (the [exporter] sampler)
  std::optional<std::uint32_t> RecordsPerSet;   // v9, IPFIX: the packing shape (TExportSettings)
  std::optional<std::uint32_t> SetsPerMessage;
  // Several collectors: the ones after Collector (TSenderSettings::MoreHosts), how the datagrams
  // are spread over them and which get the templates; the options from a socket of their own.
  std::vector<std::string> MoreCollectors;
  std::optional<TSpread> Spread;
  std::optional<TTemplatesTo> TemplatesTo;
  bool OptionsApart = false;
};

// The local addresses --bind names for Count exporters: one address (any text the resolver takes,
// used as it is), an IPv4 range "A-B" (A, A+1, ..., B) or an IPv4 prefix "A/L" (its addresses
// from the first, without the network and broadcast addresses below /31; A must be the prefix's
// first address). Exporter k takes the k-th; the list holds the first Count. Problem, when set,
// says why the text names no addresses or fewer than Count.
struct TBindAddresses {
  std::vector<std::string> Addresses;
  std::string Problem;
};
TBindAddresses ExpandBindAddresses(const std::string& Text, std::size_t Count);

// The export format a simulation file's version key stands for.
TExportFormat FormatOfVersion(std::int32_t Version);

// Settings with the overrides of the file's own keys applied.
TSimSettings WithOverrides(TSimSettings Settings, const TSenderOverrides& Overrides);

// The run that Settings and Overrides describe. A bind text that ExpandBindAddresses refuses, a
// sampling rate that CheckSamplingRate refuses and exporter facts that ExporterOptionsOf refuses
// fail with Exception; a front end checks them first.
TSenderSettings MakeSenderSettings(const TSimSettings& Settings,
                                   const TSenderOverrides& Overrides = {});
// The same for a front end that has applied the overrides and expanded the bind text itself, once:
// Applied is WithOverrides(file's settings, Overrides), and Bind what ExpandBindAddresses made of
// Overrides.BindAddress for the run's exporters (not looked at without a bind text). A Bind with
// a problem fails with Exception.
TSenderSettings RunSettingsOf(const TSimSettings& Applied, const TSenderOverrides& Overrides,
                              const TBindAddresses& Bind);

// Why the enabled flows of FlowList cannot be sent in Format, or nothing when they can. A flow
// with an IPv6 source and an IPv4 destination (or the other way round) cannot be sent at all,
// and NetFlow v5 cannot carry IPv6 flows (IsIpv6Flow, engine/flowrecord.h); an address that is
// neither (invalid, a host name) counts as IPv4. NetFlow v5 records hold interface indexes and
// AS numbers in 16 bits: a flow whose more fields (flows/flowfields.h) give one above 65535
// cannot be sent in v5, and NetFlow v9 carries no enterprise element (its templates have no
// enterprise numbers; v5 and sFlow leave them out). The message names the first such flow in list order. Disabled flows are not looked at. Both front ends ask before they start a run.
std::optional<std::string> CheckFlowsForFormat(const TSimFlowList& FlowList, TExportFormat Format);

// A run: its sender threads, each with its share of the run's exporters (SplitBetweenThreads),
// started when the run is made and stopped and joined when it is destroyed. FlowList is
// borrowed and must outlive the run. One owning thread; the counters are read across threads.
class TSenderRun {
 public:
  // Splits Settings between Threads sender threads and starts them. Clock and MakeTransport,
  // when given, replace each thread's system clock and UDP transports (tflowsender). The threads
  // are all created before any of them begins. A thread the system refuses to create is the
  // run's failure ("Cannot start sender thread ..."): the run is Finished at once, and the
  // threads created before it end without sending anything.
  TSenderRun(const TSenderSettings& Settings, TSimFlowList& FlowList, int Threads = 1,
             TClock* Clock = nullptr, const TTransportMaker& MakeTransport = {});
  ~TSenderRun();
  TSenderRun(const TSenderRun&) = delete;
  TSenderRun& operator=(const TSenderRun&) = delete;

  // Asks every thread to stop; blocks until every thread has ended.
  void Terminate();
  void WaitFor();
  // True once every thread has ended, or one of them has failed.
  bool Finished() const;
  // The first failure of a thread (in thread order); empty when none.
  std::string FailureMessage() const;
  // The counters of all threads added up.
  TSenderTotals Totals() const;
  // After WaitFor: the tally of each of its exporters (all the run's, or a shard's: ShardOf) in
  // their order, and the flows' tallies added up.
  std::vector<TExporterTally> ExporterTallies() const;
  std::vector<TFlowTally> FlowTallies() const;
  // At any time, from any thread, while the run exists: the live tallies of its exporters
  // (tflowsender::LiveTally) in the order of ExporterTallies, read without a lock, so that a
  // reader never holds up a sender. Each number only grows; once the run has ended (WaitFor) they
  // equal ExporterTallies' numbers.
  std::vector<TExporterTally> LiveTallies() const;
  const std::vector<std::unique_ptr<tflowsender>>& Senders() const { return FSenders; }

 private:
  std::size_t FExporters = 1;
  std::vector<std::unique_ptr<tflowsender>> FSenders;
  std::string FStartFailure;  // why a thread could not be started; written by the constructor
};

// Starts the run of Settings over FlowList in Threads sender threads.
std::unique_ptr<TSenderRun> StartRun(const TSenderSettings& Settings, TSimFlowList& FlowList,
                                     int Threads = 1);

// One reading of a run's counters as the statistics show it: the packets since the run began,
// the packets and flow records since the reader's previous reading, and the packets a rate's
// schedule skipped since the run began.
struct TSenderCounters {
  std::int64_t PacketsSent = 0;
  std::int64_t Packets = 0;
  std::int64_t Flows = 0;
  std::int64_t PacketsMissed = 0;
  std::int64_t PacketsNotSent = 0;  // since the run began: given up without a connection (TCP)
};

// A reader of a run's counters that computes its own differences, so that any number of readers
// (the statistics line, the window's timer, a metrics scrape) read the same counters without
// taking anything from each other. One per reader.
class TRateReader {
 public:
  // The counters at Now, with the differences since the previous Read (the first: since 0).
  TSenderCounters Read(const TSenderTotals& Now);

 private:
  TSenderTotals FLast;
};

// The number of exporters Settings sends: the run's FirstExporter, FirstExporter + ExporterStep,
// ... below Exporters (all of them in a run that is not split).
std::size_t ExportersOfShare(const TSenderSettings& Settings);

// The settings of shard Shard (0 to Shards - 1) of a run split between Shards processes: the run's
// exporters Shard, Shard + Shards, ... (FirstExporter, ExporterStep), with their share of
// RatePerSecond and MaxPackets, dealt as SplitBetweenThreads deals them, so that the shards
// together send what one process with all the exporters sends. Each exporter keeps its run-wide
// number k (its ID, bind address, uptime and, with RecordSeed, its records). A shard may have no
// exporter (Shard at or past Exporters), or no packet (MaxPackets below the run's exporters): its
// MaxPackets is then 0, which the caller must not start as a run without a limit.
TSenderSettings ShardOf(const TSenderSettings& Run, int Shard, int Shards);

// The settings of each sender thread of a run (or of a shard) split between Threads of them (1 to
// its exporters): thread t has the t-th of every Threads of its exporters (of a run not split
// itself: the run's exporters t, t + Threads, t + 2 Threads, ...; each exporter's datagrams stay
// in one thread, in order) and their share of RatePerSecond and MaxPackets (each exporter an equal
// part of the rate; the packets dealt out to the exporters in turn), so that the threads' shares
// add up to Settings'. A run of fewer MaxPackets than Threads has one thread per packet. One
// thread has Settings themselves.
std::vector<TSenderSettings> SplitBetweenThreads(const TSenderSettings& Settings, int Threads);

// The statistics lines: "<P> packets/second", "<F> flows/second", "<S> packets send", and
// "<M> packets missed" (empty while none were missed), and "<N> packets not sent" (of the <S>,
// those given up while a TCP transport had no connection; empty while none).
struct TStatisticsTexts {
  std::string Packets;
  std::string Flows;
  std::string PacketsSent;
  std::string PacketsMissed;
  std::string PacketsNotSent;
};
TStatisticsTexts StatisticsTexts(const TSenderCounters& Counters);

}  // namespace vandrel
