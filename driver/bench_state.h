#pragma once
// The one record a run works on.

#include <cstdint>

#include "driver/rng.h"
#include "store/growable_array.h"

namespace bucketbench {

static_assert(sizeof(void*) == 8, "bucketbench needs a 64-bit build: the full run uses far more than 4 GiB of address space");

// A bucket: one heap block of values.
using bucket = growable_array<std::uint32_t>;

// Created once by main, worked on in place by every phase, and its store
// released once by main, after the closing pause (release_store). Never
// copied or moved.
struct bench_state {
    generator_words rng_state = seed_words;
    growable_array<bucket> buckets;              // the store, in creation order
    growable_array<std::uint32_t> free_slots;    // bucket indices for reuse; a stack
    std::int64_t start_ns = 0;                   // monotonic clock at the start of the run

    bench_state() = default;
    bench_state(const bench_state&) = delete;
    bench_state& operator=(const bench_state&) = delete;
};

// Gives back all memory of the store: the free-slot stack first, then every
// bucket from the first to the last, then the bucket array. A store that
// holds nothing gives back nothing.
void release_store(bench_state& state) noexcept;

}  // namespace bucketbench
