#include "values/randomsource.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vandrel {
namespace {

std::vector<std::uint64_t> Draws(std::uint64_t seed) {
  RandSeed(seed);
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 20; ++i) values.push_back(RandomBelow(UINT64_MAX));
  return values;
}

TEST(RandomSourceTest, SameSeedSameSequence) {
  EXPECT_EQ(Draws(1), Draws(1));
  EXPECT_EQ(Draws(0), Draws(0));
  EXPECT_NE(Draws(1), Draws(2));
  Randomize();
  const std::uint64_t a = RandomBelow(UINT64_MAX);
  EXPECT_NE(Draws(0).front(), Draws(1).front());
  Randomize();
  EXPECT_NE(RandomBelow(UINT64_MAX), a);
}

// A seed from the clock goes into the run report; JSON readers that read numbers as doubles must
// read it back exactly, or the run cannot be repeated.
TEST(RandomSourceTest, ClockSeedsAreExactInADouble) {
  std::uint64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t seed = ClockSeed();
    EXPECT_LT(seed, std::uint64_t{1} << 53) << seed;
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<double>(seed)), seed) << seed;
    EXPECT_NE(seed, previous);
    previous = seed;
  }
}

TEST(RandomSourceTest, DrawsStayInRange) {
  RandSeed(77);
  for (const std::uint64_t n : std::array<std::uint64_t, 7>{0, 1, 2, 3, 256, 1000000007, UINT64_MAX}) {
    for (int i = 0; i < 1000; ++i) {
      const std::uint64_t v = RandomBelow(n);
      if (n == 0) {
        ASSERT_EQ(v, 0u);
      } else {
        ASSERT_LT(v, n) << "n = " << n;
      }
    }
  }
  for (int i = 0; i < 100000; ++i) {
    const double r = RandomReal();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(RandomSourceTest, SmallDrawsAreEvenlySpread) {
  RandSeed(12345);
  std::array<int, 10> buckets{};
  std::array<int, 10> real_buckets{};
  for (int i = 0; i < 100000; ++i) {
    ++buckets[RandomBelow(10)];
    ++real_buckets[static_cast<std::size_t>(RandomReal() * 10)];
  }
  for (std::size_t b = 0; b < 10; ++b) {
    EXPECT_NEAR(buckets[b], 10000, 500) << "integer bucket " << b;
    EXPECT_NEAR(real_buckets[b], 10000, 500) << "real bucket " << b;
  }
}

}  // namespace
}  // namespace vandrel
