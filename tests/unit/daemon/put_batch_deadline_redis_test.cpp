// The daemon's batch put begun on the calling thread (a gRPC thread) when the batch's deadline
// passes part-way: the items local DRAM takes with room are copied there, split over several
// threads, and the first item that needs Redis waits on a server that never answers until the
// deadline. A process of its own: the deadline setting is read once per process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "daemon/put_batch.hpp"
#include "kestrum/local_objects/table.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::daemon {
namespace {

using namespace client::testing;

// Every batch of this process has half a second for its Redis steps.
const bool kShortDeadline = [] { return ::setenv("KESTRUM_WRITE_TIMEOUT_MS", "500", 1) == 0; }();

using Answers = std::vector<Result<model::PutAck>>;

BytePutItem patterned_item(std::string key, std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 1021);
    return BytePutItem{std::move(key), Payload(std::move(bytes)),
                       model::PutConfig{600000, model::Tier::Dram, true}};
}

// Four items fill most of a 4 MiB arena on the calling thread; the fifth does not fit and needs
// a Redis probe before anything is evicted, and so does the sixth. Redis is stopped (SIGSTOP),
// so both wait for the deadline and fail, each with its own error, while the first four are
// answered and hold their own bytes; nothing of the two failed items stays in the arena.
TEST(PutBatchDeadlineTest, ItemsPastTheDeadlineFailAndTheOnesTakenBeforeItHoldTheirBytes) {
    ASSERT_TRUE(kShortDeadline);
    RedisServer server;
    auto c = builder_for("deadline", open_store(server), nullptr, 4 << 20).try_build();
    run(client::start(c));
    constexpr std::size_t kTaken = 4;
    std::vector<BytePutItem> items;
    std::vector<Payload> sent;
    std::uint64_t taken_bytes = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t size = i < kTaken ? 900000 : 1 << 20;
        items.push_back(patterned_item("d" + std::to_string(i), size, static_cast<std::uint8_t>(i)));
        sent.push_back(items.back().payload);
        if (i < kTaken) taken_bytes += (size + 63) / 64 * 64;
    }
    ::kill(server.pid(), SIGSTOP);
    auto started = start_put_batch(kestrum::testing::test_runtime(), c, std::move(items));
    ASSERT_TRUE(std::holds_alternative<runtime::Task<Answers>>(started));
    auto answers = run(std::get<runtime::Task<Answers>>(std::move(started)));
    ::kill(server.pid(), SIGCONT);
    ASSERT_EQ(answers.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto key = "d" + std::to_string(i);
        if (i >= kTaken) {
            EXPECT_FALSE(answers[i].ok()) << key;
            continue;
        }
        ASSERT_TRUE(answers[i].ok()) << key << ": " << answers[i].error().message();
        const auto found = local_objects::LocalObjectTable::lookup_local_now(c->local_table(), key);
        ASSERT_TRUE(found) << key;
        const auto lease = c->local_dram()->store().lease_now(found->object_id);
        ASSERT_TRUE(lease) << key;
        EXPECT_EQ(Bytes(lease->data(), lease->data() + lease->len()), sent[i].to_bytes(sent[i].size()))
            << key;
    }
    ASSERT_TRUE(wait_until([&] { return c->local_dram()->allocated_now() == taken_bytes; }))
        << c->local_dram()->allocated_now() << " bytes allocated, " << taken_bytes << " expected";
    run(client::stop(c));
}

}  // namespace
}  // namespace kestrum::daemon
