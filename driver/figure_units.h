#pragma once
// The units of the report's two process figures: a monotonic clock reading in
// nanoseconds to whole milliseconds, and a working set in bytes to whole MiB.
// Pure arithmetic, apart from the operating-system reads in process_figures.h.

#include <cstdint>
#include <optional>

namespace bucketbench {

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

}  // namespace bucketbench
