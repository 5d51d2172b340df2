#pragma once
// Pins a timed loop between the two clock readings around it.
//
// A loop that works only on registers has no visible effect until its result
// is used, so an optimiser that can see both sides (one translation unit, or a
// link-time build) may move it across a clock call. Passing the loop's inputs
// before it, and its result after it, through an empty asm with in-out register
// operands makes each of them a value that must exist at exactly that point;
// the compiler barriers keep memory work (the store's reads, the words stored
// back) on its side. With GCC and Clang nothing is emitted: only the order is
// fixed. MSVC has no inline asm for x64, so there each value makes a round trip
// through a volatile stack slot: one store and one load per word, inside the
// timed span but outside the loop, a few nanoseconds against its milliseconds.

#include <atomic>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace bucketbench {

// One value that must exist, in a register, at this point of the program.
template <typename Word>
inline void pin_word(Word& word) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    // No inline asm here: a round trip through a volatile makes the value exist.
    volatile Word copy = word;
    word = copy;
    _ReadWriteBarrier();
#else
    asm volatile("" : "+r"(word) : : "memory");
#endif
}

// Call after the first reading with the loop's inputs, and before the second
// reading with its result; the values themselves are not changed.
template <typename... Words>
inline void timing_fence(Words&... words) noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    (pin_word(words), ...);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace bucketbench
