#include <gtest/gtest.h>

#include <cstdint>

#include "driver/driver.h"
#include "driver/rng.h"

namespace bucketbench {
namespace {

// Outputs from the seed 1, 2, 3, 4: the first is rotl(1 + 4, 7) + 1; the
// later ones need steps that use the updated words.
TEST(Rng, FirstOutputsFromTheSeed) {
    constexpr std::uint32_t expected[] = {641u, 1573767u, 3222811527u, 3517856514u, 836907274u, 4247214768u};
    generator_words words = seed_words;
    for (std::uint32_t value : expected) EXPECT_EQ(next_u32(words), value);
}

TEST(Rng, BaseTestSumsTheDrawsAndStoresTheWordsBack) {
    bench_state state;
    EXPECT_EQ(run_base_test(state), expected_sum);
    EXPECT_EQ(state.rng_state.s0, 4280605729u);
    EXPECT_EQ(state.rng_state.s1, 324023060u);
    EXPECT_EQ(state.rng_state.s2, 4033832308u);
    EXPECT_EQ(state.rng_state.s3, 2459733729u);
}

TEST(Rng, RotationWrapsTheHighBits) {
    EXPECT_EQ(rotl(0x8000'0001u, 7), 0x0000'00C0u);
    EXPECT_EQ(rotl(0xF000'0000u, 11), 0x0000'0780u);
}

}  // namespace
}  // namespace bucketbench
