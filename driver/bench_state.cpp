/*
 * Frees the store's blocks; the array goes last because it holds the bucket headers.
 */
#include "driver/bench_state.h"

namespace bucketbench {

void release_store(bench_state& state) noexcept {
    state.free_slots.release();
    for (bucket& b : state.buckets) b.release();
    state.buckets.release();
}

}  // namespace bucketbench
