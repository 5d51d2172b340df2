#pragma once
// The order of a run's phases, and the base test of the generator.

#include <cstdint>
#include <iosfwd>

#include "driver/bench_state.h"
#include "driver/process_readings.h"

namespace bucketbench {

inline constexpr std::uint32_t base_test_draws = 1u << 24;
// Sum of the first 2^24 outputs from the seed 1, 2, 3, 4, modulo 2^32.
inline constexpr std::uint32_t expected_sum = 1952718139u;  // 0x74641D3B

// Makes base_test_draws draws with the words held in locals, stores them back
// into the state, and returns the draws' sum modulo 2^32. Writes nothing.
std::uint32_t run_base_test(bench_state& state);

// Times the base test and writes its lines to out: "success!" and the time,
// sum and state line, or the "ERROR:" line on a wrong sum. Returns whether
// the sum was right.
bool run_base_phase(bench_state& state, std::ostream& out, process_readings& readings = own_readings());

// The whole run: start time, baseline working set, base test and, when it
// passes, the data test. Every outcome is written to out.
void run_benchmark(bench_state& state, std::ostream& out, process_readings& readings = own_readings());

}  // namespace bucketbench
