#include "support/flowsetup.h"

#include <iterator>
#include <memory>

namespace vandrel::testing {

TSimFlow& AddFlow(TSimFlowList& List, std::string_view Line) {
  auto flow = std::make_unique<TSimFlow>();
  flow->LoadFromString(Line);
  TSimFlow& added = *flow;
  TFlowListGuard lock(List.Lock);
  List.Add(std::move(flow));
  return added;
}

void FillFlows(TSimFlowList& List, int Count) {
  for (int i = 0; i < Count; ++i) {
    AddFlow(List, FlowTemplates[static_cast<std::size_t>(i) % std::size(FlowTemplates)]);
  }
}

TSimSettings LoopbackSettings(std::uint16_t Port) {
  TSimSettings settings;
  settings.Collector = "127.0.0.1";
  settings.CollectorPort = Port;
  settings.Speed = 0;
  settings.SpeedMode = 3;
  return settings;
}

}  // namespace vandrel::testing
