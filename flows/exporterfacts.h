// What a setup says about the exporter itself, beside its flows: how it samples packets, its
// interface table and its own address for next hops. NetFlow v9 and IPFIX announce the sampler and
// the interfaces in options templates and their data records (engine/flowexport.h).
//
// TExporterFacts holds the facts as a simulation file writes them (the [exporter] and
// [interfaces] sections, flows/simfile.h): text, so that whatever a file holds loads and saves as
// it is. ExporterOptionsOf turns them into the numbers the exporter sends, or says why it cannot,
// naming the entry and its field; the front ends refuse such a setup (vandrel-send with exit
// status 2, the window with an error box). Plain values and functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// One line of [interfaces]: "ifIndex=name,speed,description", each part as the file holds it
// (the description is the rest of the line, commas included).
struct TInterfaceEntry {
  std::string Index;
  std::string Name;
  std::string Speed;  // bits per second; empty: not known
  std::string Description;
  bool operator==(const TInterfaceEntry&) const = default;
};

// The [exporter] keys and the [interfaces] lines; an empty text is a key the file does not hold.
struct TExporterFacts {
  std::string SamplingInterval;   // samplinginterval: one packet in N, 1 to 4294967295
  std::string SamplingAlgorithm;  // samplingalgorithm: deterministic (1) or random (2)
  std::string Sampler;            // sampler: the v9 fields that announce it, 34, 34+35 or table
  std::string NextHop;            // nexthop: the exporter's own IPv4 or IPv6 address
  std::vector<TInterfaceEntry> Interfaces;
  bool operator==(const TExporterFacts&) const = default;

  bool HasExporterKeys() const {
    return !SamplingInterval.empty() || !SamplingAlgorithm.empty() || !Sampler.empty() ||
           !NextHop.empty();
  }
  bool Empty() const { return !HasExporterKeys() && Interfaces.empty(); }
};

// The NetFlow v9 fields that announce the sampler (RFC 3954, scope: system): SAMPLING_INTERVAL
// (34) alone, 34 with SAMPLING_ALGORITHM (35), or the sampler-table form FLOW_SAMPLER_ID (48),
// FLOW_SAMPLER_MODE (49) and FLOW_SAMPLER_RANDOM_INTERVAL (50). IPFIX has one form.
enum class TSamplerFields : std::uint8_t { Interval, IntervalAlgorithm, Table };

// The sampler word of the file and of --sampler: "34", "34+35" or "table" (case ignored).
std::optional<TSamplerFields> SamplerFieldsOf(std::string_view Word);
std::string_view SamplerWord(TSamplerFields Fields);

// Limits of the facts. An ifIndex is a v9 interface scope of 4 octets and an IPFIX ingressInterface
// (unsigned32); 0 means "no interface" in flow records, so the table starts at 1. A name or a
// description is at most what a v9 field length or an IPFIX variable-length field can state.
inline constexpr std::uint64_t MaxInterfaceIndex = 4294967295u;
inline constexpr std::size_t MaxInterfaceText = 65535;
inline constexpr std::uint64_t MaxSamplingInterval = 4294967295u;

struct TInterfaceOption {
  std::uint32_t Index = 0;
  std::uint64_t Speed = 0;
  std::string Name;
  std::string Description;
  bool operator==(const TInterfaceOption&) const = default;
};

// The facts as numbers. SamplingInterval 0: no sampler is announced; an empty table: no interface
// options. A default one announces nothing, and the exporter then sends what it always sent.
struct TExporterOptions {
  std::uint32_t SamplingInterval = 0;
  std::uint8_t SamplingAlgorithm = 1;  // 1 deterministic, 2 random (v9's 35 and 49)
  TSamplerFields Sampler = TSamplerFields::Interval;
  std::string NextHop;  // checked text of an address, empty: none
  std::vector<TInterfaceOption> Interfaces;
  bool operator==(const TExporterOptions&) const = default;

  bool Any() const { return SamplingInterval != 0 || !Interfaces.empty(); }
};

// The options of Facts in Out, or why they cannot be sent: the message names the key or the
// interface line (its number from 1 and its ifIndex) and the field. Interfaces keep the file's
// order; an ifIndex listed twice is refused. A sampling algorithm or sampler without an
// interval, and a name with a comma (the file could not hold it), are refused too.
std::optional<std::string> ExporterOptionsOf(const TExporterFacts& Facts, TExporterOptions& Out);

// The facts a front end writes for Options (the inverse of ExporterOptionsOf for what it takes).
TExporterFacts ExporterFactsOf(const TExporterOptions& Options);

}  // namespace vandrel
