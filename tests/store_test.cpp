#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "report_match.h"
#include "driver/process_figures.h"
#include "scripted_readings.h"
#include "store/bucket_store.h"
#include "store/data_phase.h"

namespace bucketbench {
namespace {

constexpr std::uint32_t always_existing = 0;             // no decision draw is below 0
constexpr std::uint32_t always_new = decision_range;     // every decision draw is below 2^18

// A state whose buckets hold the given values, in order.
void fill(bench_state& state, std::initializer_list<std::vector<std::uint32_t>> buckets) {
    for (const std::vector<std::uint32_t>& values : buckets) {
        state.buckets.push_back(bucket{});
        for (std::uint32_t v : values) state.buckets.back().push_back(v);
    }
}

std::vector<std::uint32_t> values_of(const bucket& b) { return {b.begin(), b.end()}; }

// How many draws lead from one generator state to the other (up to a limit).
int draws_between(generator_words from, const generator_words& to) {
    constexpr int limit = 16;
    for (int draws = 0; draws <= limit; ++draws) {
        if (from.s0 == to.s0 && from.s1 == to.s1 && from.s2 == to.s2 && from.s3 == to.s3) return draws;
        next_u32(from);
    }
    return -1;
}

// The output that the generator gives as draw number `which` (1-based) from `words`.
std::uint32_t draw_number(generator_words words, int which) {
    std::uint32_t value = 0;
    for (int i = 0; i < which; ++i) value = next_u32(words);
    return value;
}

TEST(GrowableArray, DoublesTheElementCountWhenFull) {
    growable_array<std::uint32_t> array;
    const std::size_t capacity_after[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (std::size_t count = 1; count <= std::size(capacity_after); ++count) {
        array.push_back(static_cast<std::uint32_t>(count));
        EXPECT_EQ(array.capacity(), capacity_after[count - 1]) << count << " elements";
    }
    array.release();
    EXPECT_EQ(array.capacity(), 0u);
}

TEST(GrowableArray, InsertKeepsTheOrderWithAndWithoutGrowth) {
    growable_array<std::uint32_t> array;
    array.insert(0, 30);  // grows to 1
    array.insert(0, 10);  // grows to 2, in front
    array.insert(1, 20);  // grows to 4, in the middle
    array.insert(3, 40);  // no growth, at the end
    array.insert(0, 5);   // grows to 8, in front
    EXPECT_EQ(std::vector<std::uint32_t>(array.begin(), array.end()), (std::vector<std::uint32_t>{5, 10, 20, 30, 40}));
    array.release();
}

TEST(PickIndex, DrawsOnlyFromTwoOnAndSkipsTheLastIndex) {
    struct row {
        std::uint32_t n;
        int draws;
    };
    constexpr row rows[] = {{1, 0}, {2, 1}, {3, 1}, {1000, 1}};
    for (const row& r : rows) {
        generator_words words = seed_words;
        const std::uint32_t index = pick_index(words, r.n);
        EXPECT_EQ(draws_between(seed_words, words), r.draws) << "n = " << r.n;
        const std::uint32_t expected = r.n == 1 ? 0u : draw_number(seed_words, 1) % (r.n - 1);
        EXPECT_EQ(index, expected) << "n = " << r.n;
    }
}

// Each branch of the step, its draws in number and the value it stores (the
// last draw) in the bucket it should reach.
TEST(InsertRandomItem, DrawsAndTargetOfEachBranch) {
    struct row {
        const char* what;
        std::initializer_list<std::vector<std::uint32_t>> store;
        std::uint32_t threshold;
        int draws;
        std::size_t target;
        std::size_t buckets_after;
    };
    const row rows[] = {
        {"empty store, new-bucket branch", {}, always_new, 2, 0, 1},
        {"empty store, existing-bucket branch", {}, always_existing, 2, 0, 1},
        {"one bucket, existing-bucket branch", {{7}}, always_existing, 3, 0, 1},
        {"two buckets, existing-bucket branch", {{7}, {8}}, always_existing, 4, 0, 2},
        {"two buckets, new-bucket branch", {{7}, {8}}, always_new, 2, 2, 3},
        {"threshold 262144 with many buckets", {{1}, {2}, {3}, {4}}, always_new, 2, 4, 5},
    };
    for (const row& r : rows) {
        testing::owned_state state;
        fill(state, r.store);
        const generator_words before = state.rng_state;
        insert_random_item(state, r.threshold);
        EXPECT_EQ(draws_between(before, state.rng_state), r.draws) << r.what;
        ASSERT_EQ(state.buckets.size(), r.buckets_after) << r.what;
        const bucket& target = state.buckets[r.target];
        EXPECT_EQ(target.back(), draw_number(before, r.draws)) << r.what;
    }
}

// With many buckets the existing-bucket branch spreads over all but the last.
TEST(InsertRandomItem, NeverSendsAValueToTheLastBucketThroughAnExistingOne) {
    testing::owned_state state;
    fill(state, {{1}, {2}, {3}});
    for (int step = 0; step < 300; ++step) insert_random_item(state, always_existing);
    EXPECT_EQ(state.buckets[2].size(), 1u);
    EXPECT_GT(state.buckets[0].size(), 1u);
    EXPECT_GT(state.buckets[1].size(), 1u);
}

TEST(InsertRandomItem, ValueForABucketOfOneIsAppended) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        testing::owned_state state;
        state.rng_state = {seed, 2, 3, 4};
        fill(state, {{99}});
        const generator_words before = state.rng_state;
        insert_random_item(state, always_existing);
        EXPECT_EQ(values_of(state.buckets[0]), (std::vector<std::uint32_t>{99, draw_number(before, 3)}));
    }
}

// For two values, remainder 0 appends and remainder 1 goes in front: the
// place between the two is never chosen.
TEST(InsertRandomItem, PositionRuleForABucketOfTwo) {
    bool saw_append = false;
    bool saw_front = false;
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        testing::owned_state state;
        state.rng_state = {seed, 2, 3, 4};
        fill(state, {{10, 20}});
        const generator_words before = state.rng_state;
        const std::uint32_t remainder = draw_number(before, 2) % 2;
        const std::uint32_t value = draw_number(before, 3);
        insert_random_item(state, always_existing);
        const std::vector<std::uint32_t> expected =
            remainder == 0 ? std::vector<std::uint32_t>{10, 20, value} : std::vector<std::uint32_t>{value, 10, 20};
        EXPECT_EQ(values_of(state.buckets[0]), expected) << "seed " << seed;
        (remainder == 0 ? saw_append : saw_front) = true;
    }
    EXPECT_TRUE(saw_append && saw_front);
}

TEST(AcquireBucket, TakesTheFreeSlotStackFirst) {
    testing::owned_state state;
    fill(state, {{1}, {2, 3}, {4}});
    state.free_slots.push_back(0);
    state.free_slots.push_back(1);
    EXPECT_EQ(acquire_bucket(state), 1u);  // pushed last, taken first
    EXPECT_EQ(acquire_bucket(state), 0u);
    EXPECT_EQ(acquire_bucket(state), 3u);  // stack empty: a new bucket
    EXPECT_EQ(state.buckets.size(), 4u);

    // A reused bucket keeps its values and takes the new one at its end.
    state.free_slots.push_back(1);
    insert_random_item(state, always_new);
    EXPECT_EQ(state.buckets.size(), 4u);
    EXPECT_EQ(state.buckets[1].size(), 3u);
}

TEST(ReadRandomItems, SumsAndDrawsOfTinyStores) {
    struct row {
        const char* what;
        std::initializer_list<std::vector<std::uint32_t>> store;
        std::uint32_t sum;  // the value always read, times 2^24, modulo 2^32
        int draws_per_read;
    };
    const row rows[] = {
        {"one bucket of one value: no draw", {{5}}, 5u << 24, 0},
        {"one bucket of two: element draw only, first value", {{7, 9}}, 7u << 24, 1},
        {"two buckets: always bucket 0", {{6}, {1000}}, 6u << 24, 1},
        {"two buckets, two values: both draws", {{7, 9}, {1000}}, 7u << 24, 2},
    };
    for (const row& r : rows) {
        testing::owned_state state;
        fill(state, r.store);
        EXPECT_EQ(read_random_items(state), r.sum) << r.what;
        generator_words expected = seed_words;
        for (std::uint32_t draw = 0; draw < reads_per_pass * static_cast<std::uint32_t>(r.draws_per_read); ++draw)
            next_u32(expected);
        EXPECT_EQ(draws_between(expected, state.rng_state), 0) << r.what;
    }
}

TEST(Efficiency, FromTheCounterAndTheSecondMemoryFigure) {
    constexpr std::uint32_t one_mb_of_values = 1u << 18;
    EXPECT_EQ(efficiency(16386, 1), 1.0);                   // data rounds down to 0 MiB
    EXPECT_EQ(efficiency(one_mb_of_values, 2), 0.5);
    EXPECT_EQ(efficiency(268435458, 2500), 1.0 - 1024.0 / 2500.0);
    EXPECT_TRUE(std::isnan(efficiency(0, 0)));              // 0 / 0
    EXPECT_EQ(efficiency(one_mb_of_values, 0), -INFINITY);  // 1 / 0
}

TEST(Efficiency, WrittenInGeneralNotationWithSixDigits) {
    struct row {
        double value;
        const char* text;
    };
    const row rows[] = {{1.0, "1"}, {0.5904, "0.5904"}, {1.0 - 1024.0 / 2500.0, "0.5904"},
                        {0.7342891, "0.734289"}, {1.0 - 5.0 / 3.0, "-0.666667"}, {-1e-5, "-1e-05"}};
    for (const row& r : rows) {
        std::ostringstream out;
        out << r.value;
        EXPECT_EQ(out.str(), r.text);
    }
}

TEST(Summary, ShapeOfASmallStore) {
    testing::owned_state state;
    fill(state, {{1, 2, 3}, {4}, {5, 6, 7, 8, 9}});
    const store_summary s = summarize_store(state);
    EXPECT_EQ(s.buckets, 3u);
    EXPECT_EQ(s.average, 3.0);
    EXPECT_EQ(s.smallest, 1u);
    EXPECT_EQ(s.largest, 5u);
}

// The smallest size starts at 1000: a store of larger buckets reports 1000.
TEST(Summary, SmallestStartsAtOneThousand) {
    testing::owned_state state;
    state.buckets.push_back(bucket{});
    for (std::uint32_t v = 0; v < 1001; ++v) state.buckets.back().push_back(v);
    const store_summary s = summarize_store(state);
    EXPECT_EQ(s.smallest, 1000u);
    EXPECT_EQ(s.largest, 1001u);
}

// Small passes show the counter rule: the first makes limit + 1 steps, the
// next limit / 2 - 1, and each ends with the counter at its limit + 2. The
// read sums come from a separate plain std::vector version of the same steps.
TEST(RunPass, CounterAndLinesOfTwoSmallPasses) {
    testing::owned_state state;
    std::uint32_t item_counter = 0;
    std::ostringstream out;
    run_pass(state, working_set_mb(), first_new_bucket_threshold, 10, item_counter, out);
    EXPECT_EQ(item_counter, 12u);
    std::uint32_t stored = 0;
    for (const bucket& b : state.buckets) stored += b.size32();
    EXPECT_EQ(stored, 11u);

    run_pass(state, working_set_mb(), first_new_bucket_threshold - new_bucket_threshold_step, 20, item_counter, out);
    EXPECT_EQ(item_counter, 22u);
    stored = 0;
    for (const bucket& b : state.buckets) stored += b.size32();
    EXPECT_EQ(stored, 20u);

    const std::vector<std::string> pattern{
        "items: 12 mem used: <mb> mb, eff: <eff>", "reading 16m items test begins", "success!",
        "done: <ms> ms, sum: 3752067699", "",
        "items: 22 mem used: <mb> mb, eff: <eff>", "reading 16m items test begins", "success!",
        "done: <ms> ms, sum: 247733814", ""};
    EXPECT_EQ(testing::first_mismatch(pattern, testing::split_lines(out.str())), std::nullopt) << out.str();
}

// What a pass hands to its figures, with scripted readings: the memory figure
// is the first query less the baseline; the efficiency takes the second query
// and the counter, not the values stored; the read time spans only the reads.
TEST(RunPass, FiguresComeFromTheRightReadingsAndCounts) {
    // The counter ends at 2^18 (1 MiB of values), one value more than stored,
    // so counting the stored values would give 0 MiB of data instead of 1.
    constexpr std::uint32_t pass_limit = (1u << 18) - 2;
    constexpr std::uint32_t base_mb = 100;
    constexpr std::uint32_t first_query_mb = base_mb + 7;
    constexpr std::uint32_t second_query_mb = base_mb + 9;
    testing::owned_state state;
    std::uint32_t item_counter = 0;
    std::ostringstream out;
    testing::scripted_readings readings(state, out, {first_query_mb, second_query_mb});
    run_pass(state, base_mb, first_new_bucket_threshold, pass_limit, item_counter, out, readings);
    ASSERT_EQ(item_counter, 1u << 18);

    std::ostringstream eff;
    eff << 1.0 - 1.0 / 9.0;  // 1 MiB of data over the second figure, 9 MiB
    const std::uint32_t read_ms = testing::scripted_readings::figure_between(1, 2);
    const std::vector<std::string> expected{
        "items: 262144 mem used: 7 mb, eff: " + eff.str(), "reading 16m items test begins", "success!",
        "done: " + std::to_string(read_ms) + " ms, sum: <ms>", ""};
    EXPECT_EQ(testing::first_mismatch(expected, testing::split_lines(out.str())), std::nullopt) << out.str();

    const auto& notes = readings.notes();
    ASSERT_EQ(notes.size(), 2u);
    const std::string before_reads = out.str().substr(0, out.str().find("success!"));
    EXPECT_EQ(notes[0].report_bytes, before_reads.size()) << "first reading not right after the begin line";
    EXPECT_EQ(notes[1].report_bytes, before_reads.size()) << "second reading after output";
    EXPECT_EQ(notes[0].values_stored, pass_limit + 1) << "the build is inside the timed span";
    EXPECT_EQ(notes[1].values_stored, pass_limit + 1);
    EXPECT_FALSE(testing::same_words(notes[0].words, notes[1].words)) << "the reads are outside the timed span";
    EXPECT_TRUE(testing::same_words(notes[1].words, state.rng_state));
}

}  // namespace
}  // namespace bucketbench
