#pragma once
// Where a run's clock and memory readings come from: the process's own, or,
// in the tests, scripted readings that show which interval and which query
// each report figure uses. Read only outside the timed loops.

#include <cstdint>

namespace bucketbench {

struct bench_state;

class process_readings {
public:
    virtual std::int64_t clock_ns() noexcept = 0;
    virtual std::uint32_t query_working_set_mb() = 0;

protected:
    process_readings() = default;
    process_readings(const process_readings&) = default;
    process_readings& operator=(const process_readings&) = default;
    ~process_readings() = default;
};

// The process's own monotonic clock and working set.
process_readings& own_readings() noexcept;

// Whole milliseconds since the state's start_ns (low 32 bits).
std::uint32_t elapsed_ms(const bench_state& state, process_readings& readings = own_readings()) noexcept;

}  // namespace bucketbench
