// A vector that starts in a fixed array on the stack and moves to the heap only when
// that is full, so that a common query allocates nothing for its scratch.
#pragma once

#include <cstddef>
#include <vector>

namespace KvEngine {

template<class T, std::size_t LocalSize>
class ScratchVector
{
public:
    ScratchVector() = default;
    ScratchVector(const ScratchVector &) = delete;
    ScratchVector &operator=(const ScratchVector &) = delete;

    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    T &front() { return m_data[0]; }
    const T &front() const { return m_data[0]; }
    T &back() { return m_data[m_size - 1]; }
    void pop_back() { --m_size; }
    void resize(std::size_t size) { m_size = size; } // shrinks only
    void push_back(const T &value)
    {
        if (m_size == m_capacity)
            grow();
        m_data[m_size++] = value;
    }

private:
    [[gnu::noinline]] void grow()
    {
        // The elements are copied before the switch: a failed allocation changes nothing.
        std::vector<T> bigger;
        bigger.reserve(2 * m_capacity);
        bigger.assign(m_data, m_data + m_size);
        bigger.resize(bigger.capacity());
        m_heap.swap(bigger);
        m_data = m_heap.data();
        m_capacity = m_heap.size();
    }

    T m_local[LocalSize];
    std::vector<T> m_heap;
    T *m_data = m_local;
    std::size_t m_size = 0;
    std::size_t m_capacity = LocalSize;
};

} // namespace KvEngine
