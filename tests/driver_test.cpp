#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "driver/driver.h"
#include "report_match.h"
#include "scripted_readings.h"

namespace bucketbench {
namespace {

using testing::first_mismatch;
using testing::scripted_readings;
using testing::split_lines;

TEST(BasePhase, ReportsTheTimeTheSumAndTheWords) {
    testing::owned_state state;
    std::ostringstream out;
    EXPECT_TRUE(run_base_phase(state, out));
    EXPECT_EQ(first_mismatch({"2^24 dice toss test begins",
                              "success!",
                              "<ms> ms sum: 1952718139 state: " "4280605729" "324023060" "4033832308" "2459733729",
                              ""},
                             split_lines(out.str())),
              std::nullopt)
        << out.str();
}

// The base-test time spans exactly the draws and the store back of the words:
// the first reading after the begin line, the second before "success!".
TEST(BasePhase, TimesTheDrawsAndNothingElse) {
    testing::owned_state state;
    std::ostringstream out;
    scripted_readings readings(state, out);
    ASSERT_TRUE(run_base_phase(state, out, readings));

    const auto& notes = readings.notes();
    ASSERT_EQ(notes.size(), 2u);
    const std::string begin_line = "2^24 dice toss test begins\n";
    EXPECT_EQ(notes[0].report_bytes, begin_line.size()) << "first reading before the begin line was written";
    EXPECT_EQ(notes[1].report_bytes, begin_line.size()) << "second reading after output";
    EXPECT_TRUE(testing::same_words(notes[0].words, seed_words)) << "draws before the first reading";
    EXPECT_TRUE(testing::same_words(notes[1].words, state.rng_state)) << "words stored back after the second reading";
    const std::string figure = std::to_string(scripted_readings::figure_between(1, 2));
    EXPECT_EQ(split_lines(out.str()).at(2).rfind(figure + " ms sum: ", 0), 0u) << out.str();
}

// Another seed stands for a generator that deviates: the whole run reports the
// sum it produced, no blank line follows and the data test never starts.
TEST(RunBenchmark, WrongSumStopsBeforeTheDataTest) {
    testing::owned_state state;
    state.rng_state = {4, 3, 2, 1};
    std::ostringstream out;
    scripted_readings readings(state, out, {7});
    run_benchmark(state, out, readings);
    EXPECT_EQ(out.str(),
              "base test commencing 7\n\n"
              "2^24 dice toss test begins\n"
              "ERROR: checksum mismatch 443192242\n");
    EXPECT_EQ(state.buckets.size(), 0u);
    EXPECT_EQ(readings.queries(), 1u) << "a memory query beyond the baseline";
    ASSERT_FALSE(readings.notes().empty());
    EXPECT_EQ(readings.notes()[0].report_bytes, 0u) << "the start time is taken before any output";
}

}  // namespace
}  // namespace bucketbench
