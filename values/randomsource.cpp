#include "randomsource.h"

#include <chrono>

namespace vandrel {

namespace {

// xoshiro256**: four words of state, a handful of shifts per draw, and a period far beyond any
// run; seeded through splitmix64 so that any 64-bit seed (0 included) gives a usable state.
struct Xoshiro256 {
  std::uint64_t s[4];
};

constexpr std::uint64_t SplitMix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr Xoshiro256 Seeded(std::uint64_t seed) {
  Xoshiro256 g{};
  for (auto& word : g.s) word = SplitMix64(seed);
  return g;
}

__extension__ using Uint128 = unsigned __int128;

constexpr std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Constant-initialized, so draws made before Randomize are defined and reproducible.
Xoshiro256 generator = Seeded(0);

inline std::uint64_t Next() {
  std::uint64_t* s = generator.s;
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

}  // namespace

void Randomize() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  RandSeed(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
           Rotl(static_cast<std::uint64_t>(ticks.count()), 32));
}

void RandSeed(std::uint64_t seed) { generator = Seeded(seed); }

std::uint64_t RandomBelow(std::uint64_t n) {
  // The high word of a 64x64 product maps one draw onto 0..n-1; the bias is below n / 2^64.
  return static_cast<std::uint64_t>((static_cast<Uint128>(Next()) * n) >> 64);
}

double RandomReal() {
  // The top 53 bits fill a double's mantissa exactly, so 1.0 is never reached.
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

}  // namespace vandrel
