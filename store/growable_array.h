#pragma once
// The one container of the store: a growable array with the classic three-
// pointer header (start, end, end of storage) and exact doubling growth.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace bucketbench {

// A full array grows to twice its element count (1 when empty), so the memory
// the benchmark reports does not depend on a standard library's growth factor.
// The header is plain data: copying it copies the pointers, not the elements,
// and the storage is given back only by release(). Elements are moved as bytes.
template <typename T>
class growable_array {
    static_assert(std::is_trivially_copyable_v<T>, "elements are relocated with memcpy");

public:
    [[nodiscard]] std::size_t size() const noexcept { return static_cast<std::size_t>(last_ - first_); }
    [[nodiscard]] std::size_t capacity() const noexcept {
        return static_cast<std::size_t>(end_of_storage_ - first_);
    }
    // The element count's low 32 bits: the store's index arithmetic is 32-bit.
    [[nodiscard]] std::uint32_t size32() const noexcept { return static_cast<std::uint32_t>(size()); }
    [[nodiscard]] bool empty() const noexcept { return first_ == last_; }

    // Unchecked element access: the timed loops rely on it.
    T& operator[](std::size_t index) noexcept { return first_[index]; }
    const T& operator[](std::size_t index) const noexcept { return first_[index]; }
    T* begin() noexcept { return first_; }
    T* end() noexcept { return last_; }
    const T* begin() const noexcept { return first_; }
    const T* end() const noexcept { return last_; }
    T& back() noexcept { return last_[-1]; }
    const T& back() const noexcept { return last_[-1]; }

    // Puts value at position (0 <= position <= size()); the elements from
    // there on move up by one. Throws std::bad_alloc when growth fails, and the
    // array is then unchanged.
    void insert(std::size_t position, T value) {
        const std::size_t count = size();
        if (last_ != end_of_storage_) {
            std::memmove(first_ + position + 1, first_ + position, (count - position) * sizeof(T));
            new (first_ + position) T(value);
            ++last_;
            return;
        }
        const std::size_t new_capacity = count == 0 ? 1 : 2 * count;
        T* fresh = static_cast<T*>(::operator new(new_capacity * sizeof(T)));
        new (fresh + position) T(value);
        if (count != 0) {
            std::memcpy(fresh, first_, position * sizeof(T));
            std::memcpy(fresh + position + 1, first_ + position, (count - position) * sizeof(T));
            ::operator delete(first_);
        }
        first_ = fresh;
        last_ = fresh + count + 1;
        end_of_storage_ = fresh + new_capacity;
    }

    void push_back(T value) { insert(size(), value); }

    // Removes the last element; its storage stays.
    void pop_back() noexcept { --last_; }

    // Gives the storage back and leaves the array empty, without storage.
    // An array that never allocated gives back nothing.
    void release() noexcept {
        if (first_ != nullptr) ::operator delete(first_);
        first_ = last_ = end_of_storage_ = nullptr;
    }

private:
    T* first_ = nullptr;
    T* last_ = nullptr;
    T* end_of_storage_ = nullptr;
};

}  // namespace bucketbench
