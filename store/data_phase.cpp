/*
 * Alternates growth and measurement on one store: a pass inserts values, reports memory, then
 * times random reads, and the next pass builds on what is there. Inserts and reads draw from the
 * same generator words, so an added or dropped draw changes what later steps pick. The item
 * counter also runs on through the passes, while base_mb stays fixed.
 */
#include "store/data_phase.h"

#include <ostream>

#include "driver/figure_units.h"
#include "driver/timing_fence.h"
#include "store/bucket_store.h"

namespace bucketbench {

// 131072 - 15 * 8000; the pass loop stops on equality, so the steps must land exactly here.
static_assert(final_new_bucket_threshold == 11072);

double efficiency(std::uint32_t item_counter, std::uint32_t mem_mb) noexcept {
    constexpr std::uint32_t bytes_per_value = sizeof(std::uint32_t);
    // After the first pass 16386 * 4 = 65544 bytes, which is 0 MiB; after the last, 268435458 * 4
    // gives 1024, still without wrapping.
    const std::uint32_t data_mb = (item_counter * bytes_per_value) >> bytes_per_mb_shift;  // wraps mod 2^32
    return 1.0 - static_cast<double>(data_mb) / static_cast<double>(mem_mb);
}

std::uint32_t read_random_items(bench_state& state) {
    const bucket* const buckets = state.buckets.begin();
    const std::uint32_t bucket_count = state.buckets.size32();
    generator_words words = state.rng_state;
    std::uint32_t sum = 0;
    timing_fence(words.s0, words.s1, words.s2, words.s3);
    for (std::uint32_t read = 0; read < reads_per_pass; ++read) {
        const bucket& chosen = buckets[pick_index(words, bucket_count)];
        // A bucket of one value costs no second draw; one of three draws modulo 2 and never yields
        // its last value.
        sum += chosen[pick_index(words, chosen.size32())];  // wraps mod 2^32
    }
    timing_fence(sum, words.s0, words.s1, words.s2, words.s3);
    state.rng_state = words;
    return sum;
}

void run_pass(bench_state& state, std::uint32_t base_mb, std::uint32_t new_bucket_threshold,
              std::uint32_t pass_limit, std::uint32_t& item_counter, std::ostream& out,
              process_readings& readings) {
    // The failing comparison uses up a number without inserting. The first pass compares 0 to
    // 16384, makes 16385 inserts and leaves 16386; the second starts there, makes 16383 and leaves
    // 32770, two more than the 32768 values stored.
    for (;;) {
        const std::uint32_t compared = item_counter++;
        if (compared > pass_limit) break;
        insert_random_item(state, new_bucket_threshold);
    }

    // Two separate queries: the efficiency uses the later one.
    out << "items: " << item_counter;
    out << " mem used: " << readings.query_working_set_mb() - base_mb;  // wraps below the baseline
    out << " mb, eff: ";
    const std::uint32_t mem_mb = readings.query_working_set_mb() - base_mb;
    out << efficiency(item_counter, mem_mb) << std::endl;

    // Every line ends with std::endl, which flushes: a reader of the report (the comparison tool
    // samples the process's memory the moment this line arrives) sees each line as it happens.
    out << "reading 16m items test begins" << std::endl;
    const std::uint32_t t0 = elapsed_ms(state, readings);
    const std::uint32_t read_sum = read_random_items(state);
    const std::uint32_t t1 = elapsed_ms(state, readings);
    out << "success!" << std::endl;
    out << "done: " << t1 - t0 << " ms, sum: " << read_sum << std::endl << std::endl;
}

store_summary summarize_store(const bench_state& state) {
    std::uint32_t total = 0;
    std::uint32_t smallest = summary_smallest_start;
    std::uint32_t largest = 0;
    for (const bucket& b : state.buckets) {
        const std::uint32_t size = b.size32();
        if (size < smallest) smallest = size;
        if (size > largest) largest = size;
        total += size;  // wraps mod 2^32
    }
    const std::uint32_t count = state.buckets.size32();
    // An empty store gives 0.0 / 0.0, not-a-number, with smallest still at its start value.
    return {count, static_cast<double>(total) / static_cast<double>(count), smallest, largest};
}

void run_data_test(bench_state& state, std::uint32_t base_mb, std::ostream& out, process_readings& readings) {
    std::uint32_t new_bucket_threshold = first_new_bucket_threshold;
    std::uint32_t pass_limit = first_pass_limit;
    std::uint32_t item_counter = 0;  // never reset between passes
    do {
        run_pass(state, base_mb, new_bucket_threshold, pass_limit, item_counter, out, readings);
        // The last pass runs with threshold 19072 and limit 268435456, so new buckets become rarer
        // as the store grows.
        new_bucket_threshold -= new_bucket_threshold_step;
        pass_limit <<= 1;
    } while (new_bucket_threshold != final_new_bucket_threshold);

    const store_summary summary = summarize_store(state);
    out << "total data: " << summary.buckets << " average size " << summary.average << " min/max "
        << summary.smallest << " " << summary.largest << std::endl;
}

void run_data_phase(bench_state& state, std::uint32_t base_mb, std::ostream& out, process_readings& readings) {
    out << "data test begins" << std::endl;
    // This interval covers the whole data test, including inserts, memory queries, report output
    // and the summary.
    const std::uint32_t t2 = elapsed_ms(state, readings);
    run_data_test(state, base_mb, out, readings);
    const std::uint32_t t3 = elapsed_ms(state, readings);
    out << "success!" << std::endl;
    out << "data: " << t3 - t2 << "  ms" << std::endl << std::endl;  // two spaces before "ms", as the report has
}

}  // namespace bucketbench
