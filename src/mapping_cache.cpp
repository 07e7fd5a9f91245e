// Mappings kept for reuse, behind one lock.
#include "mapping_cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "huge_pages.h"

namespace pdcnn {

namespace {

std::mutex g_kept_lock;
std::vector<KeptMapping> g_kept;  // [loads that may run at once], or none

}  // namespace

void keep_mappings(size_t count) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (size_t i = count; i < g_kept.size(); ++i)
        if (g_kept[i].memory) unmap_huge(g_kept[i].memory, g_kept[i].size);
    g_kept.resize(count);  // allocates only when a program asks for more
}

KeptMapping take_kept_mapping(size_t size) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    KeptMapping* best = nullptr;
    for (KeptMapping& k : g_kept)
        if (k.memory && k.size >= size && (!best || k.size < best->size)) best = &k;
    if (!best) return {};
    const KeptMapping found = *best;
    *best = {};
    return found;
}

void give_back_mapping(KeptMapping m) {
    {
        std::lock_guard<std::mutex> lock(g_kept_lock);
        if (!g_kept.empty()) {
            auto smallest = std::min_element(g_kept.begin(), g_kept.end(),
                                             [](const KeptMapping& a, const KeptMapping& b) { return a.size < b.size; });
            if (smallest->size < m.size) std::swap(*smallest, m);
        }
    }
    if (m.memory) unmap_huge(m.memory, m.size);
}

}  // namespace pdcnn
