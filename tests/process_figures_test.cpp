#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "driver/bench_state.h"
#include "driver/process_figures.h"
#include "driver/process_readings.h"

namespace bucketbench {
namespace {

constexpr std::int64_t ns_per_us = 1'000;

// A time figure counts the whole-millisecond marks after the start that fall
// between two readings; it is not a rounded difference.
TEST(ElapsedMs, CountsMillisecondMarksBetweenReadings) {
    struct row {
        std::int64_t first_us, second_us;
        std::uint32_t figure;
    };
    constexpr row rows[] = {
        {0, 999, 0},          // within the first millisecond
        {900, 1'100, 1},      // 0.9 ms and 1.1 ms cross one mark
        {1'100, 1'900, 0},    // 1.1 ms and 1.9 ms cross none
        {999, 3'000, 3},
    };
    constexpr std::int64_t start_ns = 123'456'789'000;  // an arbitrary clock origin
    for (const row& r : rows) {
        const std::uint32_t first = elapsed_ms_at(start_ns, start_ns + r.first_us * ns_per_us);
        const std::uint32_t second = elapsed_ms_at(start_ns, start_ns + r.second_us * ns_per_us);
        EXPECT_EQ(second - first, r.figure) << r.first_us << " us to " << r.second_us << " us";
    }
}

TEST(ElapsedMs, DifferenceStaysRightAcrossTheWrap) {
    constexpr std::int64_t ns_per_ms = 1'000'000;
    constexpr std::int64_t wrap_ms = std::int64_t{1} << 32;
    const std::uint32_t before = elapsed_ms_at(0, (wrap_ms - 2) * ns_per_ms);
    const std::uint32_t after = elapsed_ms_at(0, (wrap_ms + 3) * ns_per_ms);
    EXPECT_EQ(before, 0xFFFF'FFFEu);
    EXPECT_EQ(after, 3u);
    EXPECT_EQ(after - before, 5u);
}

TEST(ElapsedMs, StartsAtZeroForAFreshStart) {
    bench_state state;
    state.start_ns = monotonic_ns();
    EXPECT_LE(elapsed_ms(state), 1000u);  // a generous bound: only the sign and scale are checked
}

TEST(WorkingSet, WholeMebibytesFromBytes) {
    constexpr std::uint64_t mib = 1u << 20;
    struct row {
        std::optional<std::uint64_t> bytes;
        std::uint32_t mb;
    };
    const row rows[] = {
        {0, 0},
        {mib - 1, 0},
        {mib, 1},
        {3 * mib - 1, 2},
        {(std::uint64_t{1} << 52) + 5 * mib, 5},  // beyond 4 PiB only the low 32 bits remain
        {std::nullopt, 4294967295u},
    };
    for (const row& r : rows) EXPECT_EQ(working_set_mb_from(r.bytes), r.mb);
}

TEST(WorkingSet, RealQueryGivesAPlausibleFigure) {
    const std::uint32_t mb = working_set_mb();
    EXPECT_NE(mb, working_set_unknown);
    EXPECT_LT(mb, 1024u);  // this test process is small
}

TEST(BenchState, StartsSeededAndEmpty) {
    bench_state state;
    EXPECT_EQ(state.rng_state.s0, 1u);
    EXPECT_EQ(state.rng_state.s1, 2u);
    EXPECT_EQ(state.rng_state.s2, 3u);
    EXPECT_EQ(state.rng_state.s3, 4u);
    EXPECT_EQ(state.buckets.capacity(), 0u);
    EXPECT_EQ(state.free_slots.capacity(), 0u);
    EXPECT_EQ(state.start_ns, 0);
}

TEST(BenchState, ReleaseOfAnEmptyStoreIsHarmless) {
    bench_state state;
    release_store(state);
    release_store(state);
    EXPECT_EQ(state.buckets.capacity(), 0u);
}

}  // namespace
}  // namespace bucketbench
