// bucketbench: times the xoshiro128++ generator, then the memory cost and
// random-read speed of a store of millions of small buckets. Reads no input;
// every count and sum it prints is fixed by the generator's seed.

#include <iostream>

#include "platform/platform.h"
#include "driver/bench_state.h"
#include "driver/driver.h"

int main() {
    bucketbench::bench_state state;
    bucketbench::run_benchmark(state, std::cout);
    bucketbench::platform::pause_for_key();  // the store still holds its memory here
    bucketbench::release_store(state);
    return 0;
}
