#include <gtest/gtest.h>

#include <sstream>

#include "driver/driver.h"
#include "report_match.h"

namespace bucketbench {
namespace {

using testing::first_mismatch;
using testing::split_lines;

TEST(BasePhase, ReportsTheTimeTheSumAndTheWords) {
    bench_state state;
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

// Another seed stands for a generator that deviates: the sum it produced is
// reported, no blank line follows and the data test must not run.
TEST(BasePhase, WrongSumWritesTheErrorLineOnly) {
    bench_state state;
    state.rng_state = {4, 3, 2, 1};
    std::ostringstream out;
    EXPECT_FALSE(run_base_phase(state, out));
    EXPECT_EQ(out.str(), "2^24 dice toss test begins\nERROR: checksum mismatch 443192242\n");
    EXPECT_EQ(state.buckets.size(), 0u);
}

}  // namespace
}  // namespace bucketbench
