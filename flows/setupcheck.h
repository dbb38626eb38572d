// Warnings about a setup that runs, though hardly as meant: a file without its sections, no
// enabled flow, more records than collectors take in one NetFlow v5 packet, an address that is a
// host name the resolver cannot find. The window shows them at Start and vandrel-send prints them
// on standard error; both take the texts from here, so they say the same.
//
// Plain functions without state. They read the flows without taking their Lock: call them on the
// thread that changes the flows (the window's, or the command line's before a sender runs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flows/simfile.h"
#include "flows/simflow.h"

namespace vandrel {

// An enabled flow's address whose host name the resolver cannot look up. The sender never looks
// names up: such a flow's records carry what the address value held before (its Address).
struct TUnresolvedHost {
  int Flow = 0;                // the flow's index in the list
  std::string FlowName;
  std::string Field;           // "source" or "destination"
  std::string HostName;        // as written
  std::string SentAddress;     // dotted decimal: what the records carry
  std::string Reason;          // the resolver's message
};

// The enabled flows' host-name addresses that the resolver (TQelStackPosix, values/hostlookup.h)
// cannot look up, in list order, a flow's source before its destination. Each name is looked up
// once; the call blocks while it does. The flows stay as they are.
std::vector<TUnresolvedHost> FindUnresolvedHosts(const TSimFlowList& Flows);

// A v5 packet of more records than this is dropped whole by nfcapd and nfacctd.
inline constexpr int CollectorsV5Records = 30;

// What the warnings are about. Found and FileName describe the file the setup was read from;
// without Found (a setup not read from a file, or changed since) there is no warning about
// sections. V5Remedy, when not empty, ends the warning about too many v5 records in parentheses
// ("--format v9 or --format ipfix").
struct TSetupWarningFacts {
  const TSimFileSections* Found = nullptr;
  std::string_view FileName{};
  bool NetFlowV5 = true;
  std::string_view V5Remedy{};
};

// The setup's warnings in this order: sections, no enabled flow, v5 records, then one for each
// unresolved host name (FindUnresolvedHosts). Each is one line without an end of line and without
// a program's prefix.
std::vector<std::string> SetupWarnings(const TSimFlowList& Flows, const TSetupWarningFacts& Facts);

}  // namespace vandrel
