#include "engine/faultstage.h"

namespace vandrel {

namespace {

// The fault generator's seed differs from the records' for the same run seed.
constexpr std::uint64_t FaultSeedSalt = 0x5EED'FA17'5EED'FA17ULL;

}  // namespace

TFaultStage::TFaultStage(const TSenderFaults& Faults, std::uint64_t Salt)
    : FFaults(Faults), FRandom(TRandomState::Seeded(Faults.Seed ^ FaultSeedSalt ^ Salt)) {}

void TFaultStage::Pass(TFaultLane& Lane, std::span<const std::uint8_t> Datagram,
                       const TDatagramTag& Tag, TExporterTally& Tally, TDatagramSink& Sink) {
  bool drop = false;
  bool duplicate = false;
  bool reorder = false;
  if (FFaults.Any()) {
    drop = FRandom.Real() < FFaults.Drop;
    duplicate = FRandom.Real() < FFaults.Duplicate;
    reorder = FRandom.Real() < FFaults.Reorder;
  }
  if (drop) {
    ++Tally.Dropped;
    Tally.DroppedRecords += Tag.Records;
    Lane.GapOpen = true;
    return;
  }
  if (reorder && !Lane.Holding) {
    Lane.Held.assign(Datagram.begin(), Datagram.end());
    Lane.HeldTag = Tag;
    Lane.Holding = true;
    ++Tally.Reordered;
    return;
  }
  Sink.Out(Datagram, Tag);
  if (Lane.GapOpen) {
    ++Tally.Gaps;
    Lane.GapOpen = false;
  }
  if (duplicate) {
    Sink.Out(Datagram, Tag);
    ++Tally.Duplicated;
  }
  Release(Lane, Sink);
}

void TFaultStage::Release(TFaultLane& Lane, TDatagramSink& Sink) {
  if (!Lane.Holding) return;
  Lane.Holding = false;
  Sink.Out(Lane.Held, Lane.HeldTag);
}

}  // namespace vandrel
