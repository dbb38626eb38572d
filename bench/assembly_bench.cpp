// Packet assembly: the work the sender does under the flow list's Lock for every packet.
//
//   build/bench/assembly_bench
//
// Packets of 1, 30 (the most a v5 collector takes) and 1,364 (the most one datagram holds)
// records, built from templates that draw every field, into a buffer that is reused: once with
// warm caches, once with caches that other work has just filled ("Cold", timed by hand).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/netflow.h"
#include "values/randomsource.h"
#include "flows/simflow.h"
#include "engine/tickcount.h"

namespace vandrel {
namespace {

const char* const Templates[] = {
    "Web,1,TCP,192.168.10.2-254,1024-65535,10.20.0.80,80,-60,0,0,500-20000",
    "DNS,1,UDP,192.168.10.2-254,1024-65535,10.20.0.53,53,-5,0,0,60-120",
    "Sweep,1,TCP,172.16.5.10,40000-40100,10.1.0-3.*,1-1024,-2,0,0,40-60",
    "Beacon,1,UDP,10.3.0.0/24,5353,224.0.0.251,5353,-30,0,0,100-400",
    "Ping,1,ICMP,192.168.10.2-254,0,10.20.0.1,2048,-10,0,0,84",
};

void FillFlows(TSimFlowList& flows, int count) {
  TFlowListGuard lock(flows.Lock);
  for (int i = 0; i < count; ++i) {
    auto flow = std::make_unique<TSimFlow>();
    flow->LoadFromString(Templates[static_cast<std::size_t>(i) % std::size(Templates)]);
    flows.Add(std::move(flow));
  }
}

void BM_AssembleNetFlowV5Packet(benchmark::State& state) {
  RandSeed(1);
  TSimFlowList flows;
  FillFlows(flows, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> datagram;
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    datagram.clear();
    sequence += AssembleNetFlowV5Packet(flows, sequence, ReadTickCount, nullptr, datagram);
    benchmark::DoNotOptimize(datagram.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(NetFlowV5PacketSize(
                                                   static_cast<std::size_t>(state.range(0)))));
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AssembleNetFlowV5Packet)->Arg(1)->Arg(30)->Arg(1364);

// The same after the caches were filled with other data, as the kernel's work for each sendto()
// leaves them in a sender that sends without pause. Only the assembly is timed.
void BM_AssembleNetFlowV5PacketCold(benchmark::State& state) {
  RandSeed(1);
  TSimFlowList flows;
  FillFlows(flows, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> datagram;
  std::vector<std::uint8_t> other(2 << 20);
  std::uint32_t sequence = 0;
  std::uint8_t fill = 0;
  for (auto _ : state) {
    std::memset(other.data(), ++fill, other.size());
    benchmark::ClobberMemory();
    const auto start = std::chrono::steady_clock::now();
    datagram.clear();
    sequence += AssembleNetFlowV5Packet(flows, sequence, ReadTickCount, nullptr, datagram);
    benchmark::DoNotOptimize(datagram.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AssembleNetFlowV5PacketCold)->Arg(1)->Arg(30)->Arg(1364)->UseManualTime();

}  // namespace
}  // namespace vandrel
