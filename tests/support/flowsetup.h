// Flows and settings for tests and benchmarks, made from flow lines:
// Name,Enabled,Protocol,SourceIp,SourcePort,DestIp,DestPort,FlowFrom,FlowTo,Pattern,Size
// None of these takes the list's Lock: a caller whose list a sender reads takes it around them.
#pragma once

#include <cstdint>
#include <string_view>

#include "flows/simfile.h"
#include "flows/simflow.h"

namespace vandrel::testing {

// Appends the flow of Line to List; answers the flow added.
TSimFlow& AddFlow(TSimFlowList& List, std::string_view Line);

// A small mix of traffic whose every field is drawn: web, DNS, a port sweep, multicast beacons
// and pings, all enabled.
inline constexpr const char* FlowTemplates[] = {
    "Web,1,TCP,192.168.10.2-254,1024-65535,10.20.0.80,80,-60,0,0,500-20000",
    "DNS,1,UDP,192.168.10.2-254,1024-65535,10.20.0.53,53,-5,0,0,60-120",
    "Sweep,1,TCP,172.16.5.10,40000-40100,10.1.0-3.*,1-1024,-2,0,0,40-60",
    "Beacon,1,UDP,10.3.0.0/24,5353,224.0.0.251,5353,-30,0,0,100-400",
    "Ping,1,ICMP,192.168.10.2-254,0,10.20.0.1,2048,-10,0,0,84",
};

// Appends Count flows, taking FlowTemplates in turn.
void FillFlows(TSimFlowList& List, int Count);

// Settings that send to 127.0.0.1:Port without waiting between packets (mode 3).
TSimSettings LoopbackSettings(std::uint16_t Port);

}  // namespace vandrel::testing
