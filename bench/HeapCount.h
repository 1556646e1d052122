#pragma once
// Counts the heap allocations of a benchmark program: its replacements of the global allocation
// functions add one to gHeapAllocations at every operator new. Included by one file of a program.
#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> gHeapAllocations{0};

// GCC can't tell the replacements pair up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++gHeapAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
