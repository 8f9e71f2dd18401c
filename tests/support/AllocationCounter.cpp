/*
 * Counts heap allocations of the threads that hold an AllocationCounter: its constructor sets a
 * thread-local flag, its destructor clears it, and countAllocation adds one to the shared atomic
 * only while the flag is set. Sanitizer builds count through a malloc hook installed during static
 * initialization; other builds replace malloc, calloc and realloc, forwarding each to glibc's own.
 * Frees are never counted.
 */
#include "AllocationCounter.h"

#include <cstdlib>

std::atomic<long> allocations { 0 };

namespace
{
// Thread-local, so allocations on other threads are not counted.
thread_local bool counting = false;

void countAllocation() noexcept
{
    if (counting)
        allocations.fetch_add (1);
}
} // namespace

AllocationCounter::AllocationCounter() { counting = true; }
AllocationCounter::~AllocationCounter() { counting = false; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocation hook (declared here: gcc ships the runtime, not its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*onMalloc) (const volatile void*, std::size_t),
                                                          void (*onFree) (const volatile void*));

namespace
{
void onMalloc (const volatile void*, std::size_t) { countAllocation(); }
void onFree (const volatile void*) {}
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
} // namespace
#else
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void __libc_free (void*);

void* malloc (std::size_t size)
{
    countAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    countAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* memory, std::size_t size)
{
    // Each realloc call counts as one allocation, whatever the old pointer or new size.
    countAllocation();
    return __libc_realloc (memory, size);
}

void free (void* memory) { __libc_free (memory); }
}
#endif
