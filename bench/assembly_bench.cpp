// Packet assembly: the work the sender does under the flow list's Lock for every packet.
//
//   build/bench/assembly_bench
//
// Packets of 1, 30 (the most a v5 collector takes) and 1,364 (the most one datagram holds)
// records, built from templates that draw every field, into a buffer that is reused, with the
// plans of the draws kept from packet to packet as an exporter keeps them: once with warm caches,
// once with caches that other work has just filled ("Cold", timed by hand).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "engine/netflow.h"
#include "engine/recordsource.h"
#include "engine/tickcount.h"
#include "flows/simflow.h"
#include "support/flowsetup.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

using testing::FillFlows;

// The packet's identity with the plans of the draws kept from packet to packet
// (engine/recordsource.h), as an exporter's passes keep them.
TNetFlowV5Identity V5Identity(std::uint32_t Sequence, TFlowDrawCache& Draws) {
  TNetFlowV5Identity identity{Sequence, 0, 0};
  identity.Draws = &Draws;
  return identity;
}

void BM_AssembleNetFlowV5Packet(benchmark::State& state) {
  RandSeed(1);
  TSimFlowList flows;
  FillFlows(flows, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> datagram;
  TFlowDrawCache draws;  // kept from packet to packet, as an exporter keeps it
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    datagram.clear();
    sequence += AssembleNetFlowV5Packet(flows, V5Identity(sequence, draws), ReadTickCount,
                                        nullptr, datagram);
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
  TFlowDrawCache draws;
  std::uint32_t sequence = 0;
  std::uint8_t fill = 0;
  for (auto _ : state) {
    std::memset(other.data(), ++fill, other.size());
    benchmark::ClobberMemory();
    const auto start = std::chrono::steady_clock::now();
    datagram.clear();
    sequence += AssembleNetFlowV5Packet(flows, V5Identity(sequence, draws), ReadTickCount,
                                        nullptr, datagram);
    benchmark::DoNotOptimize(datagram.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AssembleNetFlowV5PacketCold)->Arg(1)->Arg(30)->Arg(1364)->UseManualTime();

// One pass of the exporter over 1, 30 and 1,000 flows in datagrams of the default 1,400 bytes,
// templates as often as by default. items_per_second counts records: its inverse is the cost of
// one record, to set beside the v5 rows above.
void BuildExportPass(benchmark::State& state, TExportFormat format) {
  RandSeed(1);
  TSimFlowList flows;
  FillFlows(flows, static_cast<int>(state.range(0)));
  TExportSettings settings;
  settings.Format = format;
  TFlowExporter exporter(settings);
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    exporter.BuildPass(flows, ReadTickCount);
    datagrams += static_cast<std::int64_t>(exporter.DatagramCount());
    benchmark::DoNotOptimize(exporter.Datagram(0).data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

void BM_BuildNetFlowV9Pass(benchmark::State& state) { BuildExportPass(state, efNetFlowV9); }
BENCHMARK(BM_BuildNetFlowV9Pass)->Arg(1)->Arg(30)->Arg(1000);

void BM_BuildIpfixPass(benchmark::State& state) { BuildExportPass(state, efIpfix); }
BENCHMARK(BM_BuildIpfixPass)->Arg(1)->Arg(30)->Arg(1000);

// sFlow: a flow sample with its synthesised packet header a record, the counters at the start.
void BM_BuildSflowPass(benchmark::State& state) { BuildExportPass(state, efSflow); }
BENCHMARK(BM_BuildSflowPass)->Arg(1)->Arg(30)->Arg(1000);

}  // namespace
}  // namespace vandrel
