// Record allocation over calloc, counted, with an injectable failure.
#include "platform/memory.h"

#include <cstdlib>

// Numbers the allocations and tracks live blocks in plain statics without locking, so calls must
// not overlap between threads.
static uint64_t alloc_calls = 0;
static uint64_t live_blocks = 0;
static uint64_t fail_at = 0;

void* memory_alloc_zeroed(size_t size) {
    ++alloc_calls;
    // The failing call was counted too, so after memory_fail_at(1) the next allocation fails and
    // the one after succeeds.
    if (fail_at != 0 && alloc_calls == fail_at) return nullptr;
    void* block = calloc(1, size);
    if (block) ++live_blocks;
    return block;
}

void memory_free(void* block) {
    if (!block) return;
    --live_blocks;
    free(block);
}

uint64_t memory_alloc_calls() { return alloc_calls; }
uint64_t memory_live_blocks() { return live_blocks; }

void memory_fail_at(uint64_t nth) {
    alloc_calls = 0;
    fail_at = nth;
}
