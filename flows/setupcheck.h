// Warnings about a setup that runs, though hardly as meant: a file without its sections, no
// enabled flow, more records than collectors take in one NetFlow v5 packet, an address that is a
// host name the resolver cannot find. The window shows them at Start and vandrel-send prints them
// on standard error; both take the texts from here, so they say the same.
//
// Refusals of a setup that would send something other than what it shows: no collector named,
// a collector port outside 1 to 65535, a sampling rate outside 1 to 2^32 - 1, an enabled flow whose address, port or size does not
// hold what it prints. Both front ends refuse to start such a run (vandrel-send with exit status
// 2, the window with an error box); a file that holds one still loads and prints as it is.
//
// Plain functions without state. They read the flows without taking their Lock: call them on the
// thread that changes the flows (the window's, or the command line's before a sender runs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flows/simfile.h"
#include "flows/simflow.h"
#include "values/textutil.h"

namespace vandrel {

// An enabled flow's address whose host name the resolver cannot look up: its records carry what
// the address value held before (its Address).
struct TUnresolvedHost {
  int Flow = 0;                // the flow's index in the list
  std::string FlowName;
  std::string Field;           // "source" or "destination"
  std::string HostName;        // as written
  std::string SentAddress;     // dotted decimal: what the records carry
  std::string Reason;          // the resolver's message
};

// Looks up the host names of the enabled flows' addresses (TQelStackPosix, values/hostlookup.h),
// each name once, before a run: the sender never looks names up, it sends the address a value
// holds. A name that resolves makes its values hold the answer until the lookup expires, as
// ResolvedAddress would; one that does not leaves them as they were and is returned, in list
// order, a flow's source before its destination. Blocks while it looks; takes no lock of its own.
std::vector<TUnresolvedHost> ResolveHostNames(TSimFlowList& Flows) REQUIRES(Flows.Lock);

// A v5 packet of more records than this is dropped whole by nfcapd and nfacctd.
inline constexpr int CollectorsV5Records = 30;

// What the warnings are about. Found and FileName describe the file the setup was read from;
// without Found (a setup not read from a file, or changed since) there is no warning about
// sections. Unresolved holds what ResolveHostNames returned, each a warning. V5Remedy, when not empty, ends the warning about too many v5 records in parentheses
// ("--format v9 or --format ipfix").
struct TSetupWarningFacts {
  const TSimFileSections* Found = nullptr;
  std::string_view FileName{};
  bool NetFlowV5 = true;
  std::string_view V5Remedy{};
  std::vector<TUnresolvedHost> Unresolved{};
};

// The setup's warnings in this order: sections, no enabled flow, v5 records, then one for each
// unresolved host name. Each is one line without an end of line and without
// a program's prefix; the texts they quote (names, the resolver's reason) are elided to
// QuotedTextChars.
std::vector<std::string> SetupWarnings(const TSimFlowList& Flows, const TSetupWarningFacts& Facts);

// Why no run may start for want of a collector: FileName names no collector (empty: a setup
// not read from a file); Remedy says how to give one ("give one with --collector HOST").
std::string NoCollectorProblem(std::string_view FileName, std::string_view Remedy);

// Why Port cannot be the collector's UDP port (it is not 1 to 65535), or nothing when it can.
// Where names the setting as the user knows it ("collectorport", "the collector port").
std::optional<std::string> CheckCollectorPort(std::int32_t Port, std::string_view Where);

// Why Rate cannot be sFlow's sampling rate (it is not 1 to 4294967295), or nothing when it can.
// Where names the setting as the user knows it ("samplingrate", "The sampling rate").
std::optional<std::string> CheckSamplingRate(std::int64_t Rate, std::string_view Where);

// Why an enabled flow of Flows does not send what it shows, or nothing when none: an address
// that reads as no address (nvkInvalid: it prints empty and its records would carry what the
// value held before), a port range above 65535 (records carry 16-bit ports, and would carry the
// number modulo 65536) or a size that is no byte range ("any", "none"). The message names the
// first such flow in list order (its number from 1 and its name) and the field. Disabled flows
// are not looked at. Reads without the Lock, as SetupWarnings does.
// The more fields (flows/flowfields.h) as well: an unknown name, a value out of its range (an
// interface index or AS number above 4294967295, a VLAN above 4095, an MPLS label above
// 1048575, ...), a prefix length above 32 in an IPv4 flow, a next hop or post-NAT address of
// the other family than the flow's. (What a format cannot carry is
// CheckFlowsForFormat's, engine/senderrun.h.)
std::optional<std::string> CheckFlowValues(const TSimFlowList& Flows);

}  // namespace vandrel
