#pragma once

// Counts every heap allocation of the calling thread while an AllocationCounter lives. JUCE's
// containers allocate with malloc and realloc, not operator new, so the counter sits below both:
// plain builds replace malloc's family (glibc allows that, forwarding to its own); sanitizer
// builds, whose runtime owns malloc, use its allocation hook instead. Link AllocationCounter.cpp
// into a test binary of its own: it replaces malloc for the whole binary.

#include <atomic>

extern std::atomic<long> allocations;

struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;
};
