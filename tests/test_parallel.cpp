// parallel_for and its helper pool: every index visited exactly once, with
// nested calls, with callers on several threads at once, with exceptions
// thrown in slices, and with however many helpers the system allowed.
// Run also with PDCNN_WORKERS=8 and under refuse_threads.so (CMakeLists).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"

using namespace pdcnn;

namespace {

// Runs parallel_for over count indices, each slice visiting its indices in
// visits, and checks that every index was visited once.
void expect_each_index_once(size_t count, size_t repeats = 1) {
    std::vector<std::atomic<int>> visits(count);
    for (size_t r = 0; r < repeats; r++) {
        parallel_for(count, [&](size_t first, size_t last) {
            for (size_t i = first; i < last; i++) visits[i]++;
        });
    }
    for (size_t i = 0; i < count; i++) {
        ASSERT_EQ(visits[i].load(), static_cast<int>(repeats)) << "count " << count << ", index " << i;
    }
}

TEST(ParallelFor, VisitsEveryIndexOnceAlsoWhenNested) {
    for (size_t count : {0, 1, 2, 3, 7, 100, 1000}) expect_each_index_once(count);
    // A parallel_for inside a slice of another.
    std::vector<std::atomic<int>> visits(6 * 50);
    parallel_for(6, [&](size_t first, size_t last) {
        for (size_t outer = first; outer < last; outer++) {
            parallel_for(50, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; i++) visits[outer * 50 + i]++;
            });
        }
    });
    for (size_t i = 0; i < visits.size(); i++) EXPECT_EQ(visits[i].load(), 1) << i;
}

TEST(ParallelFor, CallersOnSeveralThreadsAtOnce) {
    // As the batch program does when it parses one file while another is
    // classified: each thread's calls see only their own slices, also the
    // nested ones, many times over.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (size_t t = 0; t < 3; t++) {
        callers.emplace_back([&, t] {
            for (size_t round = 0; round < 200; round++) {
                const size_t count = 1 + (round * 7 + t) % 40;
                std::vector<std::atomic<int>> visits(count * 3);
                parallel_for(count, [&](size_t first, size_t last) {
                    for (size_t i = first; i < last; i++) {
                        parallel_for(3, [&](size_t b, size_t e) {
                            for (size_t j = b; j < e; j++) visits[i * 3 + j]++;
                        });
                    }
                });
                for (auto& v : visits) wrong += v.load() != 1;
            }
        });
    }
    expect_each_index_once(333, 100);  // the test's own thread meanwhile
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ParallelFor, AnExceptionInASliceReachesTheCaller) {
    // The slices holding the first and the last index throw after visiting
    // theirs; every index is still visited once, one exception arrives, and
    // the pool keeps working.
    for (size_t count : {1, 2, 5, 64}) {
        std::vector<std::atomic<int>> visits(count);
        EXPECT_THROW(parallel_for(count,
                                  [&](size_t first, size_t last) {
                                      for (size_t i = first; i < last; i++) visits[i]++;
                                      if (first == 0 || last == count) throw std::runtime_error("slice");
                                  }),
                     std::runtime_error)
            << count;
        for (size_t i = 0; i < count; i++) EXPECT_EQ(visits[i].load(), 1) << count << " " << i;
        expect_each_index_once(count);
    }
}

TEST(ParallelFor, HelpersAsManyAsTheSystemAllowed) {
    // worker_count() - 1 helpers, or as many as refuse_threads.so lets start.
    size_t expected = worker_count() - 1;
    if (const char* allowed = std::getenv("PDCNN_TEST_THREADS")) {
        expected = std::min<size_t>(expected, std::strtoul(allowed, nullptr, 10));
    }
    EXPECT_EQ(detail::pool_helpers(), expected);
    expect_each_index_once(worker_count() * 3, 20);
    EXPECT_EQ(detail::pool_helpers(), expected);  // started once, never grown
}

}  // namespace
