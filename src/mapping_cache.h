// Mappings kept for reuse: a program that loads file after file keeps the
// loader's working memory mapped between loads instead of mapping fresh
// pages each time, which costs a fault and the zeroing per page. Empty
// unless a program asks for room (keep_mappings); the mappings come from
// map_huge and go back with unmap_huge.
#pragma once

#include <cstddef>

namespace pdcnn {

struct KeptMapping {
    char* memory = nullptr;
    size_t size = 0;  // as mapped
};

// Room for up to `count` kept mappings, one per load that may run at once
// on any thread; 0 (as at start) unmaps every kept one.
void keep_mappings(size_t count);

// The smallest kept mapping of at least `size` bytes, taken out of the
// cache, or none ({nullptr, 0}).
KeptMapping take_kept_mapping(size_t size);

// Keeps m in place of the smallest kept mapping when that one is smaller
// (a small file's), unmapping whichever is not kept; with no room, unmaps m.
void give_back_mapping(KeptMapping m);

}  // namespace pdcnn
