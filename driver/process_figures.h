#pragma once
// The two process figures of the report, read from the operating system: the
// monotonic clock and the working set (their units: figure_units.h).

#include <cstdint>

#include "driver/figure_units.h"

namespace bucketbench {

// Monotonic clock reading in nanoseconds from an arbitrary origin.
std::int64_t monotonic_ns() noexcept;

// The process's working set now, in whole MiB; working_set_unknown on failure.
std::uint32_t working_set_mb();

}  // namespace bucketbench
