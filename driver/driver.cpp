/*
 * Checks the generator against a known sum, and starts the data phase only when that check passes.
 * The start time has to be set before the first elapsed_ms call, because each interval is the
 * difference of two readings taken from it. The data phase continues from the generator words the
 * check stored back.
 */
#include "driver/driver.h"

#include <ostream>

#include "driver/timing_fence.h"
#include "store/data_phase.h"

namespace bucketbench {

std::uint32_t run_base_test(bench_state& state) {
    generator_words words = state.rng_state;
    std::uint32_t sum = 0;
    timing_fence(words.s0, words.s1, words.s2, words.s3);
    for (std::uint32_t draw = 0; draw < base_test_draws; ++draw) sum += next_u32(words);  // wraps mod 2^32
    timing_fence(sum, words.s0, words.s1, words.s2, words.s3);
    state.rng_state = words;
    return sum;
}

bool run_base_phase(bench_state& state, std::ostream& out, process_readings& readings) {
    out << "2^24 dice toss test begins" << std::endl;
    const std::uint32_t t0 = elapsed_ms(state, readings);
    const std::uint32_t sum = run_base_test(state);
    if (sum != expected_sum) {
        out << "ERROR: checksum mismatch " << sum << std::endl;
        return false;
    }
    // Read before the success line, so stream output stays outside the interval.
    const std::uint32_t t1 = elapsed_ms(state, readings);

    const generator_words& w = state.rng_state;
    out << "success!" << std::endl;
    out << t1 - t0 << " ms sum: " << expected_sum << " state: "  // t1 - t0 wraps
        << w.s0 << w.s1 << w.s2 << w.s3 << std::endl
        << std::endl;
    return true;
}

void run_benchmark(bench_state& state, std::ostream& out, process_readings& readings) {
    state.start_ns = readings.clock_ns();
    // Taken before the store allocates, so each pass can subtract it.
    const std::uint32_t base_mb = readings.query_working_set_mb();
    out << "base test commencing " << base_mb << std::endl << std::endl;
    if (run_base_phase(state, out, readings)) run_data_phase(state, base_mb, out, readings);
}

}  // namespace bucketbench
