// bucketbench: times the xoshiro128++ generator, then the memory cost and
// random-read speed of a store of millions of small buckets. Reads no input;
// every count and sum it prints is fixed by the generator's seed.

#include <exception>
#include <iostream>
#include <new>
#include <typeinfo>

#include "driver/bench_state.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace {

// The status of a run ended by an exception, in practice memory exhaustion
// while the store grows. Not abort(): that would write a core dump of several
// GiB, or on Windows raise an error dialog that blocks an unattended run.
constexpr int failed_run_status = 3;

int report_failure(const char* type, const char* message) {
    std::cout.flush();  // every report line written so far stays intact
    std::cerr << "bucketbench: the run ended on an exception: " << type << ": " << message << std::endl;
    return failed_run_status;
}

}  // namespace

int main() {
    bucketbench::bench_state state;
    try {
        bucketbench::run_benchmark(state, std::cout);
    } catch (const std::bad_alloc& e) {
        return report_failure("std::bad_alloc", e.what());
    } catch (const std::exception& e) {
        return report_failure(typeid(e).name(), e.what());
    }
    bucketbench::platform::pause_for_key();  // the store still holds its memory here
    bucketbench::release_store(state);       // the one release: the state has no destructor
    return 0;
}
