#pragma once
// The data-test phase: the store grown in 15 passes, each followed by its memory
// line and 2^24 timed random reads, then a summary of the store's shape.

#include <cstdint>
#include <iosfwd>

#include "driver/bench_state.h"
#include "driver/process_readings.h"

namespace bucketbench {

inline constexpr std::uint32_t first_new_bucket_threshold = 131072;  // one half of decision_range
inline constexpr std::uint32_t new_bucket_threshold_step = 8000;     // less after every pass
inline constexpr std::uint32_t first_pass_limit = 16384;             // doubled after every pass
inline constexpr std::uint32_t pass_count = 15;
// The threshold after the last pass, which ends the schedule.
inline constexpr std::uint32_t final_new_bucket_threshold =
    first_new_bucket_threshold - pass_count * new_bucket_threshold_step;
inline constexpr std::uint32_t reads_per_pass = 1u << 24;
// The summary's smallest size starts here, so a store whose buckets all hold
// more values reports 1000; other runs' reports are compared against it.
inline constexpr std::uint32_t summary_smallest_start = 1000;

// Writes the begin line, runs run_data_test, and writes the verdict and the
// phase time. base_mb is the working set at the start of the run.
void run_data_phase(bench_state& state, std::uint32_t base_mb, std::ostream& out,
                    process_readings& readings = own_readings());

// The 15 passes and the summary line.
void run_data_test(bench_state& state, std::uint32_t base_mb, std::ostream& out,
                   process_readings& readings = own_readings());

// One pass: inserts until item_counter passes pass_limit (the comparison
// that ends the build also advances the counter, so it ends at pass_limit + 2),
// then writes the memory line, times the reads and writes their time and sum.
void run_pass(bench_state& state, std::uint32_t base_mb, std::uint32_t new_bucket_threshold,
              std::uint32_t pass_limit, std::uint32_t& item_counter, std::ostream& out,
              process_readings& readings = own_readings());

// The timed loop: reads_per_pass reads of a random value of a random bucket
// (both chosen by pick_index); returns their sum modulo 2^32. The store must
// not be empty and no bucket may be empty.
std::uint32_t read_random_items(bench_state& state);

// 1 - data / mem, data being item_counter's worth of 4-byte values in whole
// MiB; mem = 0 gives not-a-number or minus infinity, written as such.
double efficiency(std::uint32_t item_counter, std::uint32_t mem_mb) noexcept;

struct store_summary {
    std::uint32_t buckets;
    double average;  // values per bucket
    std::uint32_t smallest;
    std::uint32_t largest;
};

store_summary summarize_store(const bench_state& state);

}  // namespace bucketbench
