// The fault stage: between an exporter's encoder and its transport, the faults a run asks for
// (TSenderFaults, engine/sendersettings.h) as a lossy path would make them.
//
// Every datagram an encoder built passes through Pass, which draws its fate and hands what goes
// on to the exporter's sink: nothing (dropped), the datagram twice (duplicated), or nothing now
// and the datagram after the exporter's next one (reordered: held back). The three chances are
// drawn for every datagram whenever any of them is set, from a generator of the stage's own, so
// that each fault falls on the same datagrams whatever the others do and the records are the
// same with and without faults. A gap is a run of dropped datagrams followed by one that went
// on. The stage keeps the state of each exporter in a TFaultLane of the exporter's, and counts
// the faults into the exporter's tally. One sender thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/sendersettings.h"
#include "engine/transport.h"
#include "values/randomsource.h"

namespace vandrel {

// Where the datagrams that go on are handed, in order, each with what the encoder noted of it:
// the number of data records it carries, and its templates' extent (a duplicate is handed twice,
// with its tag each time).
class TDatagramSink {
 public:
  virtual ~TDatagramSink() = default;
  virtual void Out(std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag) = 0;
};

// One exporter's state in the fault stage.
struct TFaultLane {
  std::vector<std::uint8_t> Held;  // the datagram held back for reordering
  TDatagramTag HeldTag;            // and its tag
  bool Holding = false;
  bool GapOpen = false;  // datagrams were dropped since the last one that went on
};

class TFaultStage {
 public:
  // The generator is seeded from Faults.Seed and Salt (a thread of a split run has its own).
  TFaultStage(const TSenderFaults& Faults, std::uint64_t Salt);

  // What becomes of Datagram (Tag: its data records and templates) of the exporter of Lane and
  // Tally.
  void Pass(TFaultLane& Lane, std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag,
            TExporterTally& Tally, TDatagramSink& Sink);
  // Hands on what Lane still holds back, at the run's end.
  static void Release(TFaultLane& Lane, TDatagramSink& Sink);

 private:
  TSenderFaults FFaults;
  TRandomState FRandom;
};

}  // namespace vandrel
