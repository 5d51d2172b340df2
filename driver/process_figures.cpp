/*
 * Turns the steady clock and the platform's memory query into plain integers.
 */
#include "driver/process_figures.h"

#include <chrono>

#include "platform/platform.h"

namespace bucketbench {

std::int64_t monotonic_ns() noexcept {
    using std::chrono::steady_clock;
    // The cast fixes nanoseconds, whatever tick the clock uses.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t working_set_mb() { return working_set_mb_from(platform::working_set_bytes()); }

}  // namespace bucketbench
