// The process-wide random source from which every value draws.
//
// One generator for the whole process, seeded once from the clock at start-up (Randomize) or by
// a test (RandSeed) for reproducible draws. Not thread-safe: only one thread draws at a time
// (in the program, the sender thread while it holds the flow list's lock).
#pragma once

#include <cstdint>

namespace vandrel {

// Seeds the generator from the clock.
void Randomize();

// Seeds the generator with a fixed value: the same seed gives the same sequence of draws.
void RandSeed(std::uint64_t seed);

// Uniform over 0..n-1; 0 when n is 0. Takes exactly one number from the generator.
std::uint64_t RandomBelow(std::uint64_t n);

// Uniform over [0, 1). Takes exactly one number from the generator.
double RandomReal();

}  // namespace vandrel
