/*
 * Replaces malloc, calloc, realloc and the global operator new and delete so that each allocation
 * bumps a relaxed atomic counter before glibc's __libc_ entry points do the work, and NewCalls and
 * MallocCalls read those totals. operator new allocates through std::malloc, so each new counts
 * once in both counters. Frees and deletes are not counted. Relaxed order suffices because only
 * the totals are read, never ordered against other data.
 */
#include "bench/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> gNewCalls{0};
std::atomic<std::uint64_t> gMallocCalls{0};

}  // namespace

// Every allocation in the process passes glibc's allocator entry points.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
}

void* operator new(std::size_t size) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  // A size of 0 becomes 1 so that a zero-size new still returns a distinct, non-null pointer.
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Delegates so that an array new is counted once, not twice.
  return operator new(size);
}
// __libc_free rather than free: the same allocator, without GCC's new/free pairing warning.
void operator delete(void* pointer) noexcept {
  __libc_free(pointer);
}
void operator delete[](void* pointer) noexcept {
  __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  __libc_free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  __libc_free(pointer);
}

namespace pellix::bench {

std::uint64_t NewCalls() {
  return gNewCalls.load(std::memory_order_relaxed);
}

std::uint64_t MallocCalls() {
  return gMallocCalls.load(std::memory_order_relaxed);
}

}  // namespace pellix::bench
