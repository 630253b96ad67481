#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/channel.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> add_later(int a, int b) {
    auto job = [a, b] { return a + b; };
    auto sum = co_await spawn_blocking(job);
    co_return sum.value();
}

Task<int> nested() {
    int x = co_await add_later(1, 2);
    int y = co_await add_later(x, 10);
    co_return y;
}

TEST(Runtime, BlockOnReturnsTheTaskValueThroughNestedAwaits) { EXPECT_EQ(block_on(nested()), 13); }

Task<std::string> blocking_job_that_throws() {
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    auto outcome = co_await spawn_blocking(job);
    if (outcome) co_return "no error";
    co_return fmt::format("Model download task failed: {}", outcome.error());
}

TEST(Runtime, BlockingJobThatThrowsEndsAbnormallyWithADescription) {
    EXPECT_EQ(block_on(blocking_job_that_throws()), "Model download task failed: task panicked: disk on fire");
}

Task<void> void_blocking(std::atomic<int>* counter) {
    auto job = [counter] { counter->fetch_add(1); };
    auto outcome = co_await spawn_blocking(job);
    EXPECT_TRUE(outcome.has_value());
}

// Counts live copies; a copy destroyed twice drives the count below zero.
struct Counted {
    std::atomic<int>* live;
    std::vector<int> payload{1, 2, 3};
    explicit Counted(std::atomic<int>* l) : live(l) { ++*live; }
    Counted(Counted const& o) : live(o.live), payload(o.payload) { ++*live; }
    Counted(Counted&& o) noexcept : live(o.live), payload(std::move(o.payload)) { ++*live; }
    ~Counted() { --*live; }
};

Task<std::size_t> job_owning_its_data(std::atomic<int>* live) {
    Counted data(live);
    auto job = [data = std::move(data)] { return data.payload.size(); };
    auto outcome = co_await spawn_blocking(job);
    co_return outcome.value();
}

TEST(Runtime, ABlockingJobsCapturesAreDestroyedOnceEach) {
    std::atomic<int> live{0};
    EXPECT_EQ(block_on(job_owning_its_data(&live)), 3u);
    EXPECT_EQ(live.load(), 0);
}

TEST(Runtime, VoidBlockingJobsYieldAnEmptyResult) {
    std::atomic<int> counter{0};
    block_on(void_blocking(&counter));
    EXPECT_EQ(counter.load(), 1);
}

Task<void> throws_in_task() {
    auto job = [] { return 0; };
    co_await spawn_blocking(job);
    throw std::logic_error("broken");
}

TEST(Runtime, BlockOnRethrowsWhatEscapesTheTask) { EXPECT_THROW(block_on(throws_in_task()), std::logic_error); }

Task<void> producer(Channel<int> channel, int from, int count) {
    for (int i = 0; i < count; ++i) {
        channel.send(from + i);
        if (i % 7 == 0) co_await sleep_for(1ms);
    }
}

Task<long> consumer(Channel<int> channel, int expected) {
    long sum = 0;
    for (int i = 0; i < expected; ++i) {
        auto value = co_await channel.recv();
        if (!value) break;
        sum += *value;
    }
    co_return sum;
}

TEST(Runtime, ChannelCarriesEveryValueBetweenTasks) {
    Channel<int> channel;
    spawn(producer(channel, 0, 100));
    spawn(producer(channel, 1000, 100));
    long expected = 0;
    for (int i = 0; i < 100; ++i) expected += i + 1000 + i;
    EXPECT_EQ(block_on(consumer(channel, 200)), expected);
}

Task<bool> recv_after_close(Channel<int> channel) {
    auto first = co_await channel.recv();
    auto second = co_await channel.recv();
    co_return first == 5 && !second.has_value();
}

TEST(Runtime, ClosedChannelDrainsThenYieldsNothing) {
    Channel<int> channel;
    channel.send(5);
    channel.close();
    EXPECT_FALSE(channel.send(6));
    EXPECT_TRUE(block_on(recv_after_close(channel)));
}

TEST(Runtime, ClosingWakesAWaitingReceiver) {
    Channel<int> channel;
    Channel<bool> done;
    spawn([](Channel<int> c, Channel<bool> d) -> Task<void> {
        auto v = co_await c.recv();
        d.send(!v.has_value());
    }(channel, done));
    std::this_thread::sleep_for(5ms);  // let the receiver park; the result holds either way
    channel.close();
    EXPECT_EQ(done.recv_blocking(), std::optional<bool>(true));
}

TEST(Runtime, TimersFireInDeadlineOrderAndCanBeCancelled) {
    Runtime runtime(RuntimeOptions{.async_threads = 1});
    Channel<int> fired(runtime);
    runtime.call_after(30ms, [&] { fired.send(3); });
    auto cancelled = runtime.call_after(10ms, [&] { fired.send(99); });
    runtime.call_after(20ms, [&] { fired.send(2); });
    runtime.call_after(0ms, [&] { fired.send(1); });
    EXPECT_TRUE(runtime.cancel_timer(cancelled));
    EXPECT_FALSE(runtime.cancel_timer(cancelled));
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) order.push_back(*fired.recv_blocking());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, ManyBlockingJobsRunAtOnce) {
    // Ten jobs that each wait for all the others can only finish if they run concurrently.
    Runtime runtime(RuntimeOptions{.async_threads = 2});
    std::atomic<int> arrived{0};
    Channel<int> done(runtime);
    for (int i = 0; i < 10; ++i) {
        runtime.run_blocking([&] {
            arrived.fetch_add(1);
            while (arrived.load() < 10) std::this_thread::yield();
            done.send(1);
        });
    }
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(done.recv_blocking_for(10s).has_value());
}

TEST(Runtime, LocalRuntimeShutsDownCleanly) {
    std::atomic<int> ran{0};
    {
        Runtime runtime(RuntimeOptions{.async_threads = 2, .blocking_idle_timeout = 1ms});
        for (int i = 0; i < 20; ++i) runtime.run_blocking([&] { ran.fetch_add(1); });
        EXPECT_EQ(block_on(runtime, [](Runtime& r) -> Task<int> {
                      auto v = co_await BlockingAwaitable<int>(r, [] { return 7; });
                      co_return *v;
                  }(runtime)),
                  7);
    }
    EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace platform::runtime
