#pragma once
// Process readings a test scripts. The clock notes, at every reading, how much
// report had been written, how many values the store held and where the
// generator stood, so a test can tell which interval each time figure spans.
// The memory query returns a given sequence of working-set figures.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include "driver/bench_state.h"
#include "driver/process_readings.h"

namespace bucketbench::testing {

struct reading_note {
    std::size_t report_bytes;
    std::uint32_t values_stored;
    generator_words words;
};

class scripted_readings final : public process_readings {
public:
    // Watches state and out; the memory query returns working_sets in order
    // (and the last one again once they are used up).
    scripted_readings(const bench_state& state, const std::ostringstream& out,
                      std::vector<std::uint32_t> working_sets = {0})
        : state_(state), out_(out), working_sets_(std::move(working_sets)) {}

    const std::vector<reading_note>& notes() const { return notes_; }
    std::size_t queries() const { return queries_; }

    // Reading k (1-based) is k * k ms, so the figure between readings i and j
    // is j * j - i * i: it names the two readings that it spans.
    static constexpr std::uint32_t figure_between(std::uint32_t first, std::uint32_t second) {
        return second * second - first * first;
    }

    std::int64_t clock_ns() noexcept override {
        std::uint32_t values = 0;
        for (const bucket& b : state_.buckets) values += b.size32();
        notes_.push_back({out_.str().size(), values, state_.rng_state});
        const auto k = static_cast<std::int64_t>(notes_.size());
        constexpr std::int64_t ns_per_ms = 1'000'000;
        return k * k * ns_per_ms;
    }

    std::uint32_t query_working_set_mb() override {
        const std::size_t at = queries_ < working_sets_.size() ? queries_ : working_sets_.size() - 1;
        ++queries_;
        return working_sets_[at];
    }

private:
    const bench_state& state_;
    const std::ostringstream& out_;
    std::vector<std::uint32_t> working_sets_;
    std::vector<reading_note> notes_;
    std::size_t queries_ = 0;
};

// A state that gives its store back at the end of a test, as main does at the
// end of a run.
struct owned_state : bench_state {
    owned_state() = default;
    owned_state(const owned_state&) = delete;
    owned_state& operator=(const owned_state&) = delete;
    ~owned_state() { release_store(*this); }
};

inline bool same_words(const generator_words& a, const generator_words& b) {
    return a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3;
}

}  // namespace bucketbench::testing
