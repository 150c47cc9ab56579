// ArrayBlock<T>: a plain array of n value-initialised elements (zeroes for
// handles and pointers, VT_EMPTY for VARIANTs), freed on every path. At
// least one element is allocated, so that a count of 0 still hands an OPC
// call a valid pointer (a null one cannot cross the wire). Null when the
// memory cannot be had; nothing is thrown.
// Ownership: the block's memory only; an owner of elements that hold
// resources of their own clears them first. Threading: none; one thread.
#pragma once
#include <cstddef>
#include <new>

namespace talvorn {

template <class T>
class ArrayBlock {
public:
    ArrayBlock() = default;
    explicit ArrayBlock(size_t n) { reset(n); }
    ~ArrayBlock() { delete[] m_p; }
    ArrayBlock(const ArrayBlock&) = delete;
    ArrayBlock& operator=(const ArrayBlock&) = delete;

    // Frees the block held and allocates one of n elements; false (and
    // empty) without memory.
    bool reset(size_t n) {
        delete[] m_p;
        m_p = new (std::nothrow) T[n ? n : 1]();
        return m_p != nullptr;
    }
    T* get() const { return m_p; }
    T& operator[](size_t i) const { return m_p[i]; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace talvorn
