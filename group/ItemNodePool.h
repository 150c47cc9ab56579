// ItemNodePool and ItemNodeAllocator<T>: the memory of the item table's
// entries. A group that adds ten thousand items made ten thousand small
// allocations for the table's nodes alone, each with the heap's own header
// (a 12-byte node took 24 bytes of heap), and gave each back one by one.
// The pool carves nodes out of chunks that grow with the table, keeps the
// nodes given back for the next entries, and returns every chunk to the
// heap once the last node is back (an emptied table holds no memory for
// nodes). Anything else the table allocates (its bucket array) goes to the
// heap as it is.
//
// Ownership: the pool owns its chunks; it must outlive every container
// that uses it (the group declares it before the table). Allocators are
// handles on the pool and own nothing. Throws std::bad_alloc without
// memory, as a standard allocator does.
// Threading: the group's thread, as the table.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

namespace talvorn {

class ItemNodePool {
public:
    ItemNodePool() = default;
    ~ItemNodePool() { ReleaseChunks(); }
    ItemNodePool(const ItemNodePool&) = delete;
    ItemNodePool& operator=(const ItemNodePool&) = delete;

    // A block of size bytes (the size every node of the table has), or
    // the heap's for a size the pool does not serve.
    void* Allocate(size_t size) {
        if (!Serves(size)) return ::operator new(size);
        if (m_pFree) {
            FreeNode* node = m_pFree;
            m_pFree = node->next;
            ++m_live;
            return node;
        }
        if (m_left == 0) AddChunk();
        void* node = m_pNext;
        m_pNext += m_nodeSize;
        --m_left;
        ++m_live;
        return node;
    }

    void Deallocate(void* p, size_t size) noexcept {
        if (m_nodeSize == 0 || size != m_nodeSize) {
            ::operator delete(p);
            return;
        }
        FreeNode* node = static_cast<FreeNode*>(p);
        node->next = m_pFree;
        m_pFree = node;
        if (--m_live == 0) ReleaseChunks();
    }

private:
    struct FreeNode {
        FreeNode* next;
    };
    static constexpr size_t kFirstChunkNodes = 32;
    static constexpr size_t kLargestChunkNodes = 8192;

    // The first size asked for that is larger than a pointer is the one
    // served: a table allocates nodes of one size only, and never a
    // one-element bucket array (a single bucket lives inside the table).
    bool Serves(size_t size) {
        if (m_nodeSize == 0 && size > sizeof(void*)) m_nodeSize = size;
        return size == m_nodeSize;
    }

    void AddChunk() {
        // Each chunk as large as all before it: a table of n entries makes
        // about log2(n) chunks.
        size_t nodes = m_chunkNodes ? m_chunkNodes : kFirstChunkNodes;
        if (nodes > kLargestChunkNodes) nodes = kLargestChunkNodes;
        m_chunks.reserve(m_chunks.size() + 1);   // before the chunk, so a throw leaks nothing
        char* chunk = static_cast<char*>(::operator new(nodes * m_nodeSize));
        m_chunks.push_back(chunk);
        m_pNext = chunk;
        m_left = nodes;
        m_chunkNodes += nodes;
    }

    void ReleaseChunks() noexcept {
        for (char* chunk : m_chunks) ::operator delete(chunk);
        m_chunks.clear();
        m_chunks.shrink_to_fit();
        m_pFree = nullptr;
        m_pNext = nullptr;
        m_left = 0;
        m_chunkNodes = 0;
    }

    size_t m_nodeSize = 0;
    std::vector<char*> m_chunks;
    FreeNode* m_pFree = nullptr;
    char* m_pNext = nullptr;
    size_t m_left = 0;
    size_t m_chunkNodes = 0;   // nodes in all chunks so far
    size_t m_live = 0;
};

template <class T>
class ItemNodeAllocator {
public:
    using value_type = T;

    explicit ItemNodeAllocator(ItemNodePool* pool) noexcept : m_pool(pool) {}
    template <class U>
    ItemNodeAllocator(const ItemNodeAllocator<U>& o) noexcept : m_pool(o.Pool()) {}

    // One node at a time comes from the pool; arrays from the heap.
    T* allocate(size_t n) {
        if (n == 1) return static_cast<T*>(m_pool->Allocate(sizeof(T)));
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1)
            m_pool->Deallocate(p, sizeof(T));
        else
            ::operator delete(p);
    }

    ItemNodePool* Pool() const noexcept { return m_pool; }
    template <class U>
    bool operator==(const ItemNodeAllocator<U>& o) const noexcept { return m_pool == o.Pool(); }
    template <class U>
    bool operator!=(const ItemNodeAllocator<U>& o) const noexcept { return m_pool != o.Pool(); }

private:
    ItemNodePool* m_pool;
};

}  // namespace talvorn
