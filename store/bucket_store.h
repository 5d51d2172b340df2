#pragma once
// The bucket store: how a bucket is obtained, the index rule shared by the
// insertion step and the reads, and the insertion step itself.

#include <cstdint>

#include "driver/bench_state.h"
#include "driver/rng.h"

namespace bucketbench {

// The insertion step's decision draw keeps its low 18 bits (0 … 262143), so
// a threshold t picks a new bucket with probability t / 2^18.
inline constexpr std::uint32_t decision_mask = 0x3FFFF;
inline constexpr std::uint32_t decision_range = decision_mask + 1u;

// Index of a bucket to receive a value: the top of the free-slot stack if it
// has one (that bucket keeps its values), otherwise a new empty bucket
// appended to the store. Throws std::bad_alloc when the store cannot grow.
std::uint32_t acquire_bucket(bench_state& state);

// An index below n (n >= 1): 0 without a draw for n = 1, otherwise one draw
// modulo n - 1, so the last index is never chosen. The reduction by n - 1
// rather than n is part of the benchmark's fixed workload.
inline std::uint32_t pick_index(generator_words& words, std::uint32_t n) noexcept {
    return n == 1 ? 0u : next_u32(words) % (n - 1u);
}

// One insertion step with the pass's new-bucket threshold: a decision draw,
// then a bucket draw and a position draw where the branch needs them, then
// the value draw, always last. Throws std::bad_alloc when the store cannot grow.
void insert_random_item(bench_state& state, std::uint32_t new_bucket_threshold);

}  // namespace bucketbench
