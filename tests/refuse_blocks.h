// Memory refused on purpose: the unit tests' switch for the ways out of
// memory of the callers of huge_pages.h. Linked into the unit tests only;
// its block_refused takes the place of the library's, which refuses nothing.
#pragma once

#include <atomic>
#include <cstddef>

#include "huge_pages.h"

namespace pdcnn {

// While one lives, the blocks of from_bytes or more asked of huge_pages.h
// are refused as if memory had run out -- every one, or with count >= 0
// only the next `count` -- and counted. One at a time.
class RefuseBlocks {
public:
    explicit RefuseBlocks(size_t from_bytes, int count = -1);
    ~RefuseBlocks();
    RefuseBlocks(const RefuseBlocks&) = delete;
    RefuseBlocks& operator=(const RefuseBlocks&) = delete;

    int refused() const { return refused_; }
    // Whether a block of `bytes` is refused now (and counts it).
    bool take(size_t bytes);

private:
    size_t from_bytes_;
    std::atomic<int> left_;  // refusals to come; < 0: no end
    std::atomic<int> refused_{0};
};

}  // namespace pdcnn
