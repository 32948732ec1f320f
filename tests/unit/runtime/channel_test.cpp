/*
 * Checks a bounded channel of ints for order, capacity, waits given up at a deadline, and closing.
 * The test thread awaits its own operations through run, while spawned tasks on the shared test
 * runtime play the other side; each holds a Channel copy that acts on the same queue. The text
 * helpers turn a value or an Error into a string, and a spawned task's string is read only after
 * its join.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/channel.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;

// "closed", or the text of another failure, or the received value.
Task<std::string> receive_text(Channel<int> ch) {
    try {
        auto v = co_await ch.receive();
        co_return std::to_string(v);
    } catch (const Error& e) {
        co_return e.is_closed() ? "closed" : e.full_text();
    }
}

Task<std::string> send_text(Channel<int> ch, int v) {
    try {
        co_await ch.send(v);
        co_return "sent";
    } catch (const Error& e) {
        co_return e.is_closed() ? "closed" : e.full_text();
    }
}

// Packs producer and index into one int: producer 2 at index 37 sends 2037, which splits back by /
// 1000 and % 1000. This needs count to stay at 1000 or below.
Task<void> send_all(Channel<int> ch, int producer, int count) {
    for (int i = 0; i < count; ++i) co_await ch.send(producer * 1000 + i);
}

TEST(ChannelTest, ManyProducersThroughASmallChannel) {
    Channel<int> ch(3);
    auto& rt = kestrum::testing::test_runtime();
    std::vector<TaskHandle> producers;
    for (int p = 0; p < 4; ++p) producers.push_back(TaskHandle::spawn(rt, send_all(ch, p, 100)));
    std::map<int, int> next;  // producer -> next value expected from it
    for (int i = 0; i < 400; ++i) {
        // The bound turns a lost wakeup into a failed assertion instead of a hang.
        auto v = run(run_for(60s, ch.receive()));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v % 1000, next[*v / 1000]++) << "items of one producer arrive in order";
        EXPECT_LE(ch.size(), 3u);
    }
    for (auto& h : producers) {
        run(h.join());
        EXPECT_FALSE(h.failed());
    }
    EXPECT_EQ(ch.size(), 0u);
}

TEST(ChannelTest, FullChannelHoldsTheSenderAndAGivenUpSendQueuesNothing) {
    Channel<int> ch(2);
    run(ch.send(1));
    run(ch.send(2));
    EXPECT_FALSE(run(run_for(5ms, ch.send(3))));
    EXPECT_EQ(ch.size(), 2u);
    EXPECT_EQ(run(ch.receive()), 1);
    EXPECT_EQ(run(ch.receive()), 2);
    // Empty here shows that the timed-out 3 was never queued. This receive is given up too, and
    // must not swallow the 4 sent next.
    EXPECT_FALSE(run(run_for(5ms, ch.receive())).has_value());
    run(ch.send(4));
    EXPECT_EQ(run(ch.receive()), 4);
}

TEST(ChannelTest, CloseDrainsThenFails) {
    Channel<int> ch(2);
    run(ch.send(1));
    run(ch.send(2));
    auto& rt = kestrum::testing::test_runtime();
    // A sender parked on the full channel fails when it closes.
    auto blocked_sender = std::make_shared<std::string>();
    // Channel and string are parameters, not captures: the coroutine frame keeps its own copies,
    // while the lambda object dies with this statement.
    auto sender = TaskHandle::spawn(rt, [](Channel<int> ch, std::shared_ptr<std::string> out) -> Task<void> {
        *out = co_await send_text(ch, 3);
    }(ch, blocked_sender));
    // Usually parked by now; a sender that comes after the close must fail the same way.
    std::this_thread::sleep_for(5ms);
    ch.close();
    run(sender.join());
    EXPECT_EQ(*blocked_sender, "closed");
    EXPECT_TRUE(ch.is_closed());
    // The channel is still full here, so this send must fail rather than park.
    EXPECT_EQ(run(send_text(ch, 5)), "closed");
    EXPECT_EQ(run(receive_text(ch)), "1");
    EXPECT_EQ(run(receive_text(ch)), "2");
    EXPECT_EQ(run(receive_text(ch)), "closed");
}

TEST(ChannelTest, CloseWakesAParkedReceiver) {
    Channel<int> ch(1);
    auto& rt = kestrum::testing::test_runtime();
    auto got = std::make_shared<std::string>();
    auto receiver = TaskHandle::spawn(rt, [](Channel<int> ch, std::shared_ptr<std::string> out) -> Task<void> {
        *out = co_await receive_text(ch);
    }(ch, got));
    std::this_thread::sleep_for(5ms);
    ch.close();
    run(receiver.join());
    EXPECT_EQ(*got, "closed");
}

}  // namespace
}  // namespace kestrum::runtime
