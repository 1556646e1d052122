#include "script/SmallBlocks.h"

#include <new>

namespace kx {

void* SmallBlocks::Take(size_t bytes) {
    const size_t c = ClassOf(bytes);
    if (FreeBlock* block = free_[c]) {
        free_[c] = block->next;
        return block;
    }
    const size_t size = (c + 1) * kGrain;
    if (static_cast<size_t>(end_ - next_) < size && !NewSlab()) return nullptr;
    void* block = next_;
    next_ += size;
    return block;
}

void SmallBlocks::Give(void* block, size_t bytes) {
    const size_t c = ClassOf(bytes);
    free_[c] = new (block) FreeBlock{free_[c]};
}

// What is left of the current slab stays unused: a slab is far larger than any class.
bool SmallBlocks::NewSlab() {
    std::unique_ptr<std::byte[]> slab(new (std::nothrow) std::byte[kSlabBytes]);
    if (!slab) return false;
    next_ = slab.get();
    end_ = next_ + kSlabBytes;
    slabs_.push_back(std::move(slab));
    return true;
}

} // namespace kx
