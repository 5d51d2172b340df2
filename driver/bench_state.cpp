#include "driver/bench_state.h"

#include <chrono>

#include "driver/process_figures.h"
#include "driver/process_readings.h"
#include "platform/platform.h"

namespace bucketbench {
namespace {

class own_process final : public process_readings {
public:
    std::int64_t clock_ns() noexcept override { return monotonic_ns(); }
    std::uint32_t working_set_mb() override { return bucketbench::working_set_mb(); }
};

}  // namespace

void release_store(bench_state& state) noexcept {
    state.free_slots.release();
    for (bucket& b : state.buckets) b.release();
    state.buckets.release();
}

std::int64_t monotonic_ns() noexcept {
    using std::chrono::steady_clock;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t working_set_mb() { return working_set_mb_from(platform::working_set_bytes()); }

process_readings& own_readings() noexcept {
    static own_process readings;
    return readings;
}

std::uint32_t elapsed_ms(const bench_state& state, process_readings& readings) noexcept {
    return elapsed_ms_at(state.start_ns, readings.clock_ns());
}

}  // namespace bucketbench
