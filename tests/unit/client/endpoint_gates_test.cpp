// Turns of a peer's gate on one context: an exchange run alone (a holder touch) waits for the
// exchanges in flight there, and those that come after it wait for it, in arrival order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/client/endpoint_gates.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::client {
namespace {

using kestrum::testing::test_runtime;

// An exchange that notes its start in `order`, then waits for `gate`.
struct Step {
    std::shared_ptr<runtime::Event> gate = std::make_shared<runtime::Event>();
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
};

runtime::Task<void> step(Step s, std::shared_ptr<std::vector<int>> order, int id) {
    s.started->store(true);
    order->push_back(id);  // every step runs on the one context, so in turn
    co_await s.gate->wait();
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

TEST(EndpointGates, AnExchangeRunAloneWaitsForThoseInFlightAndHoldsBackLaterOnes) {
    auto gates = std::make_shared<EndpointGates>(16);
    const std::string endpoint = "127.0.0.1:1";
    auto& rt = test_runtime();
    auto ex = rt.context(0).get_executor();
    auto order = std::make_shared<std::vector<int>>();
    Step first, alone, later;
    auto spawn = [&](runtime::Task<void> t) { return boost::asio::co_spawn(ex, std::move(t), boost::asio::use_future); };

    auto f1 = spawn(gated(gates, endpoint, step(first, order, 1)));
    ASSERT_TRUE(eventually([&] { return first.started->load(); }));
    auto f2 = spawn(gated_alone(gates, endpoint, step(alone, order, 2)));
    auto f3 = spawn(gated(gates, endpoint, step(later, order, 3)));
    // The gate has turns to spare, yet the lone one waits for the read in flight, and the read
    // after it waits behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alone.started->load());
    EXPECT_FALSE(later.started->load());

    first.gate->set();
    f1.get();
    ASSERT_TRUE(eventually([&] { return alone.started->load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(later.started->load());

    alone.gate->set();
    f2.get();
    later.gate->set();
    f3.get();
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
    // Every turn is back.
    EXPECT_EQ(gates->gate(endpoint, ex)->available(), gates->turns_per_context(ex));
}

}  // namespace
}  // namespace kestrum::client
