// The unit tests' memory refusals (see refuse_blocks.h).
#include "refuse_blocks.h"

namespace pdcnn {

namespace {

// The refusal in force, or null.
std::atomic<RefuseBlocks*> g_refusal{nullptr};

}  // namespace

// With no RefuseBlocks registered nothing is refused; the acquire load pairs with the
// constructor's release store.
bool block_refused(size_t bytes) {
    RefuseBlocks* r = g_refusal.load(std::memory_order_acquire);
    return r != nullptr && r->take(bytes);
}

RefuseBlocks::RefuseBlocks(size_t from_bytes, int count) : from_bytes_(from_bytes), left_(count) {
    g_refusal.store(this, std::memory_order_release);
}

RefuseBlocks::~RefuseBlocks() { g_refusal.store(nullptr, std::memory_order_release); }

bool RefuseBlocks::take(size_t bytes) {
    if (bytes < from_bytes_) return false;
    int left = left_.load();
    while (left != 0) {
        // A negative count never reaches zero, so every large block is refused; otherwise the
        // compare-exchange reloads left on failure, so count 2 refuses exactly two blocks across
        // threads.
        if (left < 0 || left_.compare_exchange_weak(left, left - 1)) {
            refused_++;
            return true;
        }
    }
    return false;
}

}  // namespace pdcnn
