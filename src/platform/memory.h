// Zero-filled allocation of registry records, with a seam that makes one
// chosen allocation fail so that tests can sweep every allocation site.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns zero-filled memory, or nullptr when out of memory (or when the
// injected failure hits this call).
void* memory_alloc_zeroed(size_t size);
void memory_free(void* block);

// Counts calls to memory_alloc_zeroed since the last reset.
uint64_t memory_alloc_calls();
// Records currently allocated and not freed.
uint64_t memory_live_blocks();
// Makes the Nth call (1-based, counted from now) fail; 0 turns injection off.
void memory_fail_at(uint64_t nth);
