/*
 * Binds the readings interface to the process's own clock and working set, and computes elapsed
 * time from whichever source the caller passes.
 */
#include "driver/process_readings.h"

#include "driver/bench_state.h"
#include "driver/process_figures.h"

namespace bucketbench {
namespace {

class own_process final : public process_readings {
public:
    std::int64_t clock_ns() noexcept override { return monotonic_ns(); }
    std::uint32_t query_working_set_mb() override { return working_set_mb(); }
};

}  // namespace

process_readings& own_readings() noexcept {
    // Built on the first call; the reference stays valid until exit.
    static own_process readings;
    return readings;
}

std::uint32_t elapsed_ms(const bench_state& state, process_readings& readings) noexcept {
    return elapsed_ms_at(state.start_ns, readings.clock_ns());
}

}  // namespace bucketbench
