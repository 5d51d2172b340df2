#pragma once
// The one record a run works on, and the two process figures of the report.

#include <cstdint>
#include <optional>

#include "driver/rng.h"
#include "store/growable_array.h"

namespace bucketbench {

static_assert(sizeof(void*) == 8, "bucketbench needs a 64-bit build: the full run uses far more than 4 GiB of address space");

// A bucket: one heap block of values.
using bucket = growable_array<std::uint32_t>;

// Created once by main, worked on in place by every phase, released once
// after the closing pause. Never copied or moved.
struct bench_state {
    generator_words rng_state = seed_words;
    growable_array<bucket> buckets;              // the store, in creation order
    growable_array<std::uint32_t> free_slots;    // bucket indices for reuse; a stack
    std::int64_t start_ns = 0;                   // monotonic clock at the start of the run

    bench_state() = default;
    bench_state(const bench_state&) = delete;
    bench_state& operator=(const bench_state&) = delete;
    ~bench_state();
};

// Gives back all memory of the store: the free-slot stack first, then every
// bucket from the first to the last, then the bucket array. Safe to repeat.
void release_store(bench_state& state) noexcept;

// Monotonic clock reading in nanoseconds from an arbitrary origin.
std::int64_t monotonic_ns() noexcept;

// Whole milliseconds from start_ns to now_ns, truncated, low 32 bits. A time
// figure is the difference of two such readings, so it counts the
// millisecond marks after the start that fall between them.
constexpr std::uint32_t elapsed_ms_at(std::int64_t start_ns, std::int64_t now_ns) noexcept {
    constexpr std::int64_t ns_per_ms = 1'000'000;
    return static_cast<std::uint32_t>((now_ns - start_ns) / ns_per_ms);
}


// The report's figure for a failed memory query.
inline constexpr std::uint32_t working_set_unknown = 0xFFFF'FFFFu;

// Bytes to whole MiB: shift right by this many bits.
inline constexpr unsigned bytes_per_mb_shift = 20;

// Bytes to whole MiB (remainder dropped, low 32 bits); working_set_unknown
// when there is no reading.
constexpr std::uint32_t working_set_mb_from(std::optional<std::uint64_t> bytes) noexcept {
    return bytes ? static_cast<std::uint32_t>(*bytes >> bytes_per_mb_shift) : working_set_unknown;
}

// The process's working set now, in whole MiB; working_set_unknown on failure.
std::uint32_t working_set_mb();

// Where a run's clock and memory readings come from: the process's own by
// default. Tests substitute scripted readings to show which interval and which
// query each report figure uses. Read only outside the timed loops.
struct process_readings {
    std::int64_t (*clock_ns)() noexcept = &monotonic_ns;
    std::uint32_t (*working_set_mb)() = &bucketbench::working_set_mb;
};

// Whole milliseconds since the state's start_ns (low 32 bits).
std::uint32_t elapsed_ms(const bench_state& state, const process_readings& readings = {}) noexcept;

}  // namespace bucketbench
