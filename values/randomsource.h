// The process-wide random source from which every value draws, and the exporters' own streams.
//
// One generator for the whole process, seeded once from the clock at start-up (Randomize) or by
// a test (RandSeed) for reproducible draws. Not thread-safe: only one thread draws at a time
// (in the program, the sender thread while it holds the flow list's lock). A run may instead give
// each exporter a TRandomState of its own (ExporterSeed), owned by the exporter and drawn from
// only by its sender thread: its records then depend on the run's seed and its index alone.
//
// The generator is defined here, inline, so that a loop of draws compiles to a few register
// operations per number. A run of many draws may go through a TRandomStateLoan, which works on
// a copy of the state that the compiler can keep in registers; the draws and their order are
// the same as through RandomBelow.
#pragma once

#include <cstdint>

namespace vandrel {

// Seeds the generator from the clock: RandSeed(ClockSeed()).
void Randomize();

// A seed taken from the wall clock and the steady clock, different from run to run. It is below
// 2^53, so that a JSON reader that reads numbers as doubles (jq, JavaScript) keeps it exact and a
// run reported with it can be repeated.
std::uint64_t ClockSeed();

// Seeds the generator with a fixed value: the same seed gives the same sequence of draws.
void RandSeed(std::uint64_t seed);

// The state of the generator (xoshiro256**): four words, a handful of shifts per number.
struct TRandomState {
  std::uint64_t s[4];

  // splitmix64 spreads any 64-bit seed (0 included) over a usable state.
  static constexpr TRandomState Seeded(std::uint64_t seed) {
    TRandomState state{};
    for (auto& word : state.s) {
      std::uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
    return state;
  }

  static constexpr std::uint64_t Rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
  }

  // Takes the next number.
  constexpr std::uint64_t Next() {
    const std::uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }

  // Uniform over [0, 1). Takes exactly one number.
  constexpr double Real() {
    // The top 53 bits fill a double's mantissa exactly, so 1.0 is never reached.
    return static_cast<double>(Next() >> 11) * 0x1.0p-53;
  }

  // Uniform over 0..n-1; 0 when n is 0. Takes exactly one number.
  constexpr std::uint64_t Below(std::uint64_t n) {
    // The high word of a 64x64 product maps one number onto 0..n-1; the bias is below n / 2^64.
    __extension__ using Uint128 = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<Uint128>(Next()) * n) >> 64);
  }
};

// The process-wide generator. Constant-initialized, so draws made before Randomize are defined
// and reproducible. Changed only by the functions of this file and by TRandomStateLoan.
inline constinit TRandomState ProcessRandomState = TRandomState::Seeded(0);

// Uniform over 0..n-1; 0 when n is 0. Takes exactly one number from the generator.
inline std::uint64_t RandomBelow(std::uint64_t n) { return ProcessRandomState.Below(n); }

// Uniform over [0, 1). Takes exactly one number from the generator.
double RandomReal();

// The seed of exporter Exporter's own stream of draws in a run seeded with RunSeed: RunSeed itself
// for exporter 0 (so that a run of one exporter draws what the process-wide source seeded with
// RunSeed draws), and for the others a number mixed from both, so that no exporter's stream is
// another's shifted by a few draws.
constexpr std::uint64_t ExporterSeed(std::uint64_t RunSeed, std::uint64_t Exporter) {
  if (Exporter == 0) return RunSeed;
  std::uint64_t z = Exporter * 0xD1B54A32D192ED03ULL + 0x8CB92BA72F3D8DD7ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return RunSeed ^ z ^ (z >> 31);
}

// Lends a generator's state (the process-wide one, or Source: an exporter's own) to one run of
// draws: State starts as a copy of it and is written back when the loan ends (on every path).
// While a loan lives, nothing else may draw from the lent generator (those draws would be
// overwritten); loans of one generator do not nest.
class TRandomStateLoan {
 public:
  TRandomStateLoan() : TRandomStateLoan(ProcessRandomState) {}
  explicit TRandomStateLoan(TRandomState& Source) : State(Source), FSource(&Source) {}
  ~TRandomStateLoan() { *FSource = State; }
  TRandomStateLoan(const TRandomStateLoan&) = delete;
  TRandomStateLoan& operator=(const TRandomStateLoan&) = delete;

  TRandomState State;

 private:
  TRandomState* FSource;  // borrowed
};

}  // namespace vandrel
