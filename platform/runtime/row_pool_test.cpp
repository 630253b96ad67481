#include "platform/runtime/row_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

TEST(RowPool, CoversEveryIndexOnce) {
    RowPool pool(4);
    for (int64_t n : {1, 7, 64, 1000, 4097}) {
        for (int64_t grain : {1, 3, 100, 5000}) {
            std::vector<std::atomic<int>> hits(n);
            pool.parallel_for(n, grain, [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
            });
            for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
        }
    }
}

TEST(RowPool, NestedCallsRunInline) {
    RowPool pool(4);
    std::atomic<int64_t> total{0};
    pool.parallel_for(16, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            EXPECT_TRUE(RowPool::in_task());
            pool.parallel_for(10, 1, [&](int64_t b2, int64_t e2) { total.fetch_add(e2 - b2); });
        }
    });
    EXPECT_EQ(total.load(), 160);
    EXPECT_FALSE(RowPool::in_task());
}

TEST(RowPool, ConcurrentCallersEachGetAllTheirRows) {
    RowPool pool(3);
    std::atomic<int64_t> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int rep = 0; rep < 200; ++rep)
                pool.parallel_for(100, 7, [&](int64_t b, int64_t e) { total.fetch_add(e - b); });
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4 * 200 * 100);
}

TEST(RowPool, SingleThreadPoolAndEmptyRange) {
    RowPool pool(1);
    int calls = 0;
    pool.parallel_for(0, 1, [&](int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    pool.parallel_for(50, 1, [&](int64_t b, int64_t e) {
        ++calls;
        EXPECT_EQ(b, 0);
        EXPECT_EQ(e, 50);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pool.thread_count(), 1);
}

}  // namespace
}  // namespace platform::runtime
