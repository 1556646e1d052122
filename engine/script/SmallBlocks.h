#pragma once
// The Lua heap's small blocks, kept on free lists by size class: a frame's many short-lived
// values (an Entity a call, a vector, a closure) come and go without the C library's allocator.
// A freed block waits on its class's list for the next block of that class, and the slabs stay
// until the state closes, so the memory held is the most the small blocks ever took at once.
// One state's, on the thread that runs it.
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace kx {

class SmallBlocks {
public:
    static constexpr size_t kGrain = 16;    // class sizes step by this; blocks are aligned to it
    static constexpr size_t kLargest = 256; // bytes; larger blocks go to the C library

    // Under AddressSanitizer every block is the C library's, so the sanitizer sees each one.
#if defined(__SANITIZE_ADDRESS__)
    static bool Small(size_t) { return false; }
#else
    static bool Small(size_t bytes) { return bytes <= kLargest; }
#endif
    static bool SameClass(size_t a, size_t b) { return ClassOf(a) == ClassOf(b); }

    // A block of at least `bytes` (1 to kLargest), or null when no slab could be had.
    void* Take(size_t bytes);
    // A block that Take(`bytes`) gave, back to its class.
    void Give(void* block, size_t bytes);

private:
    static constexpr size_t kSlabBytes = 64 * 1024;
    static constexpr size_t kClasses = kLargest / kGrain;

    static size_t ClassOf(size_t bytes) { return (bytes + kGrain - 1) / kGrain - 1; }
    bool NewSlab();

    struct FreeBlock {
        FreeBlock* next;
    };
    std::array<FreeBlock*, kClasses> free_{};
    std::vector<std::unique_ptr<std::byte[]>> slabs_;
    std::byte* next_ = nullptr;  // the newest slab's first block not yet given
    std::byte* end_ = nullptr;
};

} // namespace kx
