#pragma once
// xoshiro128++: the benchmark's only source of random values.

#include <cstdint>

namespace bucketbench {

// The generator's four 32-bit words s0..s3. Seeded once with 1, 2, 3, 4;
// never all zero from there on.
struct generator_words {
    std::uint32_t s0;
    std::uint32_t s1;
    std::uint32_t s2;
    std::uint32_t s3;
};

inline constexpr generator_words seed_words{1, 2, 3, 4};

// 32-bit left rotation; 0 < bits < 32.
constexpr std::uint32_t rotl(std::uint32_t x, unsigned bits) noexcept {
    return (x << bits) | (x >> (32u - bits));
}

// One xoshiro128++ step: returns the next output and advances the words.
// Small enough to expand inline in every caller's loop; a caller may keep the
// words in a local copy across many draws and store them back afterwards.
inline std::uint32_t next_u32(generator_words& w) noexcept {
    const std::uint32_t result = rotl(w.s0 + w.s3, 7) + w.s0;  // wraps mod 2^32
    const std::uint32_t t = w.s1 << 9;
    w.s2 ^= w.s0;
    w.s3 ^= w.s1;
    w.s1 ^= w.s2;
    w.s0 ^= w.s3;
    w.s2 ^= t;
    w.s3 = rotl(w.s3, 11);
    return result;
}

}  // namespace bucketbench
