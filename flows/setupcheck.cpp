#include "flows/setupcheck.h"

#include <map>
#include <optional>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "values/hostlookup.h"
#include "values/textutil.h"

namespace vandrel {

std::vector<TUnresolvedHost> ResolveHostNames(TSimFlowList& Flows) {
  std::vector<TUnresolvedHost> found;
  // The answer or the failure of each name looked up so far.
  struct TLookup {
    TQelIpBytes Address{};
    std::optional<std::string> Failure;
  };
  std::map<std::string, TLookup> looked;
  const auto lookUp = [&looked](const std::string& name) -> const TLookup& {
    const auto known = looked.find(name);
    if (known != looked.end()) return known->second;
    TLookup lookup;
    try {
      TQelStackPosix stack;
      // Read as the address value reads an answer.
      const std::string answer = stack.ResolveHost(name);
      if (!TQelNetValueIp::ParseDottedQuad(answer, lookup.Address, false)) {
        lookup.Failure = "Cannot resolve host \"" + name + "\": the answer \"" + answer +
                         "\" is no IPv4 address.";
      }
    } catch (const Exception& e) {
      lookup.Failure = e.what();
    }
    return looked.emplace(name, std::move(lookup)).first->second;
  };
  // The answer stands for a day, as a lookup of the address value's own would (less its random
  // spread, which would take a draw from the run's generator).
  const double expiry = NowInDays() + 1.0;
  for (int i = 0; i < Flows.Count(); ++i) {
    TSimFlow& flow = Flows.Flows(i);
    if (!flow.Enabled) continue;
    const std::pair<const char*, TQelNetValueIp*> addresses[] = {{"source", &flow.SourceIp},
                                                                 {"destination", &flow.DestIp}};
    for (const auto& [field, value] : addresses) {
      if (value->Kind != nvkHostName) continue;
      const TLookup& lookup = lookUp(value->HostName);
      if (lookup.Failure) {
        found.push_back({i, flow.Name, field, value->HostName, AddressToStr(value->Address),
                         *lookup.Failure});
      } else {
        value->Address = lookup.Address;
        value->Expiry = expiry;
      }
    }
  }
  return found;
}

std::vector<std::string> SetupWarnings(const TSimFlowList& Flows, const TSetupWarningFacts& Facts) {
  std::vector<std::string> warnings;
  if (Facts.Found != nullptr && !Facts.Found->System && !Facts.Found->Flows) {
    warnings.push_back("\"" + std::string(Facts.FileName) +
                       "\" has no [system] and no [flows] section: it runs with the fallback "
                       "settings and no flows");
  }
  int enabled = 0;
  for (int i = 0; i < Flows.Count(); ++i) {
    if (Flows.Flows(i).Enabled) ++enabled;
  }
  if (enabled == 0) {
    warnings.emplace_back("no enabled flow: the packets carry no flow records");
  }
  if (Facts.NetFlowV5 && enabled > CollectorsV5Records) {
    std::string text = IntToStr(enabled) +
                       " enabled flows in NetFlow v5: nfcapd and nfacctd drop a v5 packet of more "
                       "than " +
                       IntToStr(CollectorsV5Records) +
                       " records whole; NetFlow v9 and IPFIX split the records over datagrams";
    if (!Facts.V5Remedy.empty()) text += " (" + std::string(Facts.V5Remedy) + ")";
    warnings.push_back(std::move(text));
  }
  for (const TUnresolvedHost& host : Facts.Unresolved) {
    warnings.push_back("flow " + IntToStr(host.Flow + 1) + " \"" + host.FlowName + "\": the " +
                       host.Field + " host name \"" + host.HostName +
                       "\" cannot be resolved; its records carry " + host.SentAddress);
  }
  return warnings;
}

}  // namespace vandrel
