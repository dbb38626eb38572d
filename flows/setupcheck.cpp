#include "flows/setupcheck.h"

#include <map>
#include <optional>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"
#include "values/hostlookup.h"
#include "flows/textlines.h"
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
    warnings.push_back("\"" + ElideText(Facts.FileName, QuotedTextChars) +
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
    warnings.push_back("flow " + IntToStr(host.Flow + 1) + " \"" +
                       ElideText(host.FlowName, QuotedTextChars) + "\": the " + host.Field +
                       " host name \"" + ElideText(host.HostName, QuotedTextChars) +
                       "\" cannot be resolved; its records carry " + host.SentAddress);
  }
  return warnings;
}

std::string NoCollectorProblem(std::string_view FileName, std::string_view Remedy) {
  std::string text = FileName.empty()
                         ? std::string("the setup names no collector")
                         : "\"" + ElideText(FileName, QuotedTextChars) +
                               "\" names no collector (collector=HOST in a [system] section)";
  text += ": nothing is sent to the fallback address";
  if (!Remedy.empty()) text += "; " + std::string(Remedy);
  return text;
}

std::optional<std::string> CheckCollectorPort(std::int32_t Port, std::string_view Where) {
  if (Port >= 1 && Port <= 65535) return std::nullopt;
  return std::string(Where) + " " + IntToStr(Port) + " is no UDP port: a port is 1 to 65535";
}

std::optional<std::string> CheckSamplingRate(std::int64_t Rate, std::string_view Where) {
  if (Rate >= 1 && Rate <= 4294967295) return std::nullopt;
  return std::string(Where) + " " + IntToStr(Rate) +
         " is no sampling rate: one packet in N is sampled, N from 1 to 4294967295";
}

namespace {

// Why Flow's more fields cannot be sent as they are, or nothing.
std::optional<std::string> CheckMoreFields(const TSimFlow& Flow) {
  const TFlowFields& fields = *Flow.More;
  if (fields.Problem) return fields.Problem;
  const auto quoted = [&fields](TFlowField Field) {
    return "the field \"" + std::string(FlowFieldKeys[Field]) + "=" +
           FlowFieldValueText(fields, Field) + "\"";
  };
  const bool ipv6 = Flow.SourceIp.IsIpv6() && Flow.DestIp.IsIpv6();
  for (const TFlowField field : {ffSourceMask, ffDestMask}) {
    if (!ipv6 && fields.Has(field) && fields.Number(field) > 32) {
      return quoted(field) + " is out of range: an IPv4 flow's prefix length is 0 to 32";
    }
  }
  const std::pair<TFlowField, bool> hops[] = {{ffNextHop, fields.NextHopIpv6},
                                              {ffBgpNextHop, fields.BgpNextHopIpv6}};
  for (const auto& [field, hopIpv6] : hops) {
    if (fields.Has(field) && hopIpv6 != ipv6) {
      return quoted(field) + " is of the other family: an " + (ipv6 ? "IPv6" : "IPv4") +
             " flow's next hops are " + (ipv6 ? "IPv6" : "IPv4") + " addresses";
    }
  }
  const std::pair<TFlowField, bool> translated[] = {{ffPostNatSource, fields.PostNatSourceIpv6},
                                                    {ffPostNatDest, fields.PostNatDestIpv6}};
  for (const auto& [field, natIpv6] : translated) {
    if (fields.Has(field) && natIpv6 != ipv6) {
      return quoted(field) + " is of the other family: an " + (ipv6 ? "IPv6" : "IPv4") +
             " flow's post-NAT addresses are " + (ipv6 ? "IPv6 addresses (NAT66)" : "IPv4 addresses (NAT44)");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckFlowValues(const TSimFlowList& Flows) {
  for (int i = 0; i < Flows.Count(); ++i) {
    const TSimFlow& flow = Flows.Flows(i);
    if (!flow.Enabled) continue;
    const std::string which =
        "flow " + IntToStr(i + 1) + " \"" + ElideText(flow.Name, QuotedTextChars) + "\": the ";
    const std::pair<const char*, const TQelNetValueIp*> addresses[] = {
        {"source", &flow.SourceIp}, {"destination", &flow.DestIp}};
    for (const auto& [field, value] : addresses) {
      if (value->Kind == nvkInvalid) {
        return which + field +
               " address is unreadable: neither an IPv4 or IPv6 address, range or prefix nor a "
               "host name";
      }
    }
    const std::pair<const char*, const TQelNetValueRange*> ports[] = {
        {"source", &flow.SourcePort}, {"destination", &flow.DestPort}};
    for (const auto& [field, value] : ports) {
      if (value->Kind == nvkRange && value->MaxValue > 65535) {
        return which + field + " port " + ElideText(value->GetText(), QuotedTextChars) +
               " goes above 65535, the largest port";
      }
    }
    if (flow.Size.Kind != nvkRange) {
      return which + "size \"" + flow.Size.GetText() +
             "\" is no byte count: give a number or a range of them";
    }
    if (flow.More) {
      if (const auto problem = CheckMoreFields(flow)) {
        return "flow " + IntToStr(i + 1) + " \"" + ElideText(flow.Name, QuotedTextChars) +
               "\": " + *problem;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vandrel
