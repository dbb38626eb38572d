// The record source of one pass: the flow list's enabled flows, drawn one record at a time as an
// encoder asks for them.
//
// A TRecordSource lives for one pass on the sender's thread. It takes the flow list's Lock when
// it is made and holds it until it is destroyed, so that the list cannot change between the
// count and the last record: shared when it draws from an exporter's own random state, so that
// other sender threads build their passes beside it, and whole when it draws from the
// process-wide one, which only one thread may draw from at a time. It counts the enabled flows
// at once (and notes whether any is an IPv6 flow, engine/flowrecord.h), reads the clock once
// (ReadClock, after the count), and then
// hands out the enabled flows in list order (NextEnabled, FlowAt). A record is drawn only when the
// encoder takes it (Draw), so the flows a pass leaves out (a full datagram, a limit) stay undrawn.
// The draws go through a TPassDraws the encoder keeps as a local of its pass (a loan of the
// exporter's random state, or of the process-wide one, values/randomsource.h, the carried
// byte count and the sinus share of the pass's clock reading), so that the
// compiler keeps them in registers across the records. Owns nothing but the hold (and, given
// no cache, what it works out for its pass); the list is borrowed.
//
// An exporter that builds pass after pass over one list hands its TFlowDrawCache to each pass's
// source: the counts and every flow's TFlowDraw are then worked out once and taken as they are
// by the passes that follow, until the list's Lock tells a change (TFlowListLock::Change). The
// records are those a source without the cache draws.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/flowrecord.h"
#include "engine/tickcount.h"
#include "flows/simflow.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {

// The state of a pass's draws; made after the source, destroyed before it.
struct TPassDraws {
  // Draws from Source: the exporter's own generator or the process-wide one.
  explicit TPassDraws(TRandomState& Source) : Random(Source) {}
  TRandomStateLoan Random;
  std::uint32_t CarriedBytes = 0;
  TSinusMemo Sinus;
};

// What a record source works out from a list before it draws (the counts, every flow's
// TFlowDraw), kept by its owner from one pass to the next: see above. Owned by one exporter and
// used by one thread at a time, as the exporter is; it names the list by its Lock's Change alone.
class TFlowDrawCache {
 public:
  TFlowDrawCache() = default;
  TFlowDrawCache(const TFlowDrawCache&) = delete;
  TFlowDrawCache& operator=(const TFlowDrawCache&) = delete;

 private:
  friend class TRecordSource;
  std::uint64_t FChange = 0;  // the list's Change when they were made; 0: never made
  int FFlows = 0;
  std::uint32_t FEnabled = 0;
  bool FAnyIpv6 = false;
  bool FAnyMore = false;
  std::vector<TFlowDraw> FDraws;  // one per flow in list order, the disabled ones too
  // For each list index 0 .. FFlows, the first enabled flow at or after it (FFlows: none).
  std::vector<int> FNextEnabled;
};

class TRecordSource {
 public:
  // AnyIpv6 is noted only with NoteIpv6 (a format without IPv6 records). The records are drawn
  // from Random (borrowed: the exporter's own generator), else from the process-wide source.
  // Cache (borrowed), when given, keeps what the source works out for the next pass's source;
  // without it the source works it out for its pass alone.
  explicit TRecordSource(TSimFlowList& FlowList, const TPatternRun& Patterns, bool NoteIpv6 = true,
                         TRandomState* Random = nullptr, TFlowDrawCache* Cache = nullptr)
      : FList(FlowList),
        FGuard(FlowList.Lock, Random == nullptr),
        FPatterns(Patterns),
        FRandom(Random != nullptr ? Random : &ProcessRandomState),
        FCache(Cache != nullptr ? Cache : &FOwnCache) {
    TakeCache(NoteIpv6);
  }
  TRecordSource(const TRecordSource&) = delete;
  TRecordSource& operator=(const TRecordSource&) = delete;

  // The enabled flows counted when the source was made, and whether any of them is IPv6.
  std::uint32_t Enabled() const { return FEnabled; }
  bool AnyIpv6() const { return FAnyIpv6; }
  // Whether any enabled flow has more fields (flows/flowfields.h).
  bool AnyMore() const { return FAnyMore; }
  // The flows in the list (enabled or not), counted when the source was made.
  int Flows() const { return FFlows; }
  // The generator the pass's draws are lent from (TPassDraws).
  TRandomState& RandomSource() const { return *FRandom; }

  // Reads the clock once for the pass, adding UptimeOffset to its Ticks (wrapping); answers the
  // reading every record of the pass is drawn with (the encoder keeps it as a local).
  template <typename Reader>
  TTickReading ReadClock(const Reader& Read, std::uint32_t UptimeOffset) {
    TTickReading clock = Read();
    clock.Ticks += UptimeOffset;
    // A reader that took the Lock whole may have changed the flows (breaking its contract): the
    // draws follow the flows as they are, the counts stay those made before, which the pass
    // then finds wrong if they are; the next pass works everything out anew.
    if (FCache->FChange != ListChange()) {
      PlanDraws(*FCache);
      FCache->FChange = 0;
      FNextEnabled = nullptr;
    }
    return clock;
  }

  // The first enabled flow at or after list index From (the encoder keeps its cursor as a local,
  // in registers); fails with Exception when there is none although the count says there is
  // (only a clock reader that broke its contract changes the list).
  int NextEnabled(int From) const NO_THREAD_SAFETY_ANALYSIS {
    if (FNextEnabled != nullptr) [[likely]] {
      From = FNextEnabled[static_cast<std::size_t>(From)];
    } else {
      while (From < FFlows && !FList.FlowAt(From).Enabled) ++From;
    }
    if (From == FFlows) throw Exception(ListChanged);
    return From;
  }
  const TSimFlow& FlowAt(int Index) const NO_THREAD_SAFETY_ANALYSIS { return FList.FlowAt(Index); }
  // The exporter's next hop for the records of flows without one of their own (none: unset).
  void SetNextHop(const TExporterNextHop& NextHop) { FNextHops = NextHopsOf(NextHop); }
  // Draws the record of Flow, the flow at list index Index, with Clock (the pass's reading, from
  // ReadClock) and Draws.
  [[gnu::always_inline]] TFlowRecord Draw(const TSimFlow& Flow, int Index,
                                          const TTickReading& Clock, TPassDraws& Draws) const {
    return DrawFlowRecord(Flow, FDraws[static_cast<std::size_t>(Index)], Clock, FPatterns,
                          Draws.Random.State, Draws.CarriedBytes, FNextHops, &Draws.Sinus);
  }
  // Fails with Exception when an enabled flow comes at or after list index From: called with the
  // index after the last flow drawn, once every counted flow has been drawn.
  void CheckNoneLeft(int From) const NO_THREAD_SAFETY_ANALYSIS {
    for (; From < FList.Count(); ++From) {
      if (FList.FlowAt(From).Enabled) throw Exception(ListChanged);
    }
  }

  static constexpr const char* ListChanged = "The flow list changed while a packet was assembled.";

 private:
  // Counts the enabled flows, and notes whether any is IPv6 and any has more fields.
  void Count() NO_THREAD_SAFETY_ANALYSIS {
    // Read once: the stores into the datagrams could alias the list's size for the compiler.
    FFlows = FList.Count();
    for (int i = 0; i < FFlows; ++i) {
      const TSimFlow& flow = FList.FlowAt(i);
      if (!flow.Enabled) continue;
      ++FEnabled;
      if (IsIpv6Flow(flow)) FAnyIpv6 = true;
      if (flow.More) FAnyMore = true;
    }
  }

  std::uint64_t ListChange() const NO_THREAD_SAFETY_ANALYSIS { return FList.Lock.Change(); }

  // Takes the counts from Cache, working them out first when the list changed since it was made.
  void TakeCache(bool NoteIpv6) NO_THREAD_SAFETY_ANALYSIS {
    TFlowDrawCache& cache = *FCache;
    if (cache.FChange != ListChange()) {
      Count();
      cache.FFlows = FFlows;
      cache.FEnabled = FEnabled;
      cache.FAnyIpv6 = FAnyIpv6;
      cache.FAnyMore = FAnyMore;
      cache.FNextEnabled.resize(static_cast<std::size_t>(FFlows) + 1);
      int next = FFlows;
      for (int i = FFlows; i >= 0; --i) {
        if (i < FFlows && FList.FlowAt(i).Enabled) next = i;
        cache.FNextEnabled[static_cast<std::size_t>(i)] = next;
      }
      PlanDraws(cache);
    }
    FFlows = cache.FFlows;
    FEnabled = cache.FEnabled;
    FAnyIpv6 = NoteIpv6 && cache.FAnyIpv6;
    FAnyMore = cache.FAnyMore;
    FDraws = cache.FDraws.data();
    FNextEnabled = cache.FNextEnabled.data();
  }
  // Makes Cache's plans of the flows as they are now.
  void PlanDraws(TFlowDrawCache& Cache) NO_THREAD_SAFETY_ANALYSIS {
    Cache.FChange = 0;  // until the plans are complete
    Cache.FDraws.clear();
    for (int i = 0; i < FList.Count(); ++i) Cache.FDraws.push_back(TFlowDraw::Of(FList.FlowAt(i)));
    Cache.FChange = ListChange();
    FDraws = Cache.FDraws.data();
  }

  // The lock analysis cannot follow a lock held by a member: FGuard holds FList.Lock for
  // the source's whole life, which is why the reads above are taken out of the analysis. A pass
  // only reads the list and its flows (a record is drawn from a const flow).
  TSimFlowList& FList;
  TFlowListReadGuard FGuard;
  const TPatternRun& FPatterns;
  TRandomState* FRandom;  // borrowed
  int FFlows = 0;
  std::uint32_t FEnabled = 0;
  bool FAnyIpv6 = false;
  bool FAnyMore = false;
  TExporterNextHops FNextHops{};  // zeros: no exporter's next hop
  TFlowDrawCache FOwnCache;  // the plans of a source that was given no cache, for its pass
  TFlowDrawCache* FCache;    // borrowed, or FOwnCache
  const TFlowDraw* FDraws = nullptr;  // FCache's plans
  // FCache's, while the list is as counted; none: NextEnabled looks at the flows.
  const int* FNextEnabled = nullptr;
};

}  // namespace vandrel
