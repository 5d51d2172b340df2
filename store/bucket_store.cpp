#include "store/bucket_store.h"

namespace bucketbench {

std::uint32_t acquire_bucket(bench_state& state) {
    if (!state.free_slots.empty()) {
        const std::uint32_t reused = state.free_slots.back();
        state.free_slots.pop_back();
        return reused;
    }
    const std::uint32_t appended = state.buckets.size32();
    state.buckets.push_back(bucket{});
    return appended;
}

void insert_random_item(bench_state& state, std::uint32_t new_bucket_threshold) {
    generator_words& words = state.rng_state;
    std::uint32_t target = 0;
    std::uint32_t position = 0;

    if ((next_u32(words) & decision_mask) < new_bucket_threshold) {
        target = acquire_bucket(state);
        position = state.buckets[target].size32();  // the end
    } else {
        const std::uint32_t n = state.buckets.size32();
        target = n == 0 ? acquire_bucket(state) : pick_index(words, n);
        const std::uint32_t s = state.buckets[target].size32();
        if (s != 0) {
            // Remainder r goes before position r - 1, and 0 appends: position
            // s - 1 is never chosen, and a bucket of one value always appends.
            const std::uint32_t r = next_u32(words) % s;
            position = r == 0 ? s : r - 1u;
        }
    }
    const std::uint32_t value = next_u32(words);
    state.buckets[target].insert(position, value);
}

}  // namespace bucketbench
