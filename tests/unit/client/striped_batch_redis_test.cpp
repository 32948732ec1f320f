// A batch put to a cache node and a batch get from a holder, each large enough to be striped
// over one data-plane connection per runtime context, through a relay that breaks one of those
// connections mid-batch: exactly the items that connection had not answered fail, every other
// item is answered, every acknowledged item reads back exact and the holder is told of each item
// read, whether the get runs on the runtime or blocks a thread of its caller with everything
// planned from memory, or blocks a thread with a batch of the Python module's size (8 objects of
// 256 KiB); a blocking get whose holder never answers times out whole. Striped put
// batches from
// several threads at once, every item bound, committed and read back exact. And batch gets on
// several threads while the holder's failure mark comes and goes: an item is read exact or
// refused with the mark, never anything else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "data_plane_proxy.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/locate.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/peer_failures.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/tier/cache_node/slot_ledger.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "kestrum/transport/tcp/wire.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

using transport::tcp::kOpRead;
using transport::tcp::kOpWriteAt;

constexpr std::uint64_t kBlock = 64 << 10;
// 2 MiB in all: four stripes on the test runtime's four contexts.
constexpr std::size_t kItems = 32;
// The relay breaks the first connection it accepted after this many replies.
constexpr std::size_t kAnswered = 3;

std::uint8_t fill_of(std::size_t i) { return static_cast<std::uint8_t>(i + 1); }

// TCP, except that exchanges with one endpoint go to another (the relay in front of it).
class RedirectTransport final : public transport::Transport {
public:
    void redirect(std::string from, std::string to) {
        std::lock_guard lock(mu_);
        from_ = std::move(from);
        to_ = std::move(to);
    }
    // A push whose payload starts with `fill` goes to `offset` instead of its slot.
    void misdirect(std::uint8_t fill, std::uint64_t offset) {
        std::lock_guard lock(mu_);
        misdirected_ = std::pair{fill, offset};
    }

    runtime::Task<std::string> serve_local(std::string bind_addr, transport::LocalStore store) override {
        return tcp_->serve_local(std::move(bind_addr), std::move(store));
    }
    runtime::Task<void> stop_serving() override { return tcp_->stop_serving(); }
    runtime::Task<transport::Bytes> read(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->read(mapped(std::move(endpoint)), object_id);
    }
    runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, transport::Bytes bytes) override {
        return tcp_->write_at(mapped(std::move(endpoint)), offset, std::move(bytes));
    }
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->touch(mapped(std::move(endpoint)), object_id);
    }
    runtime::Task<std::uint64_t> read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                           std::uint64_t dst_len) override {
        return tcp_->read_into(mapped(std::move(endpoint)), object_id, dst, dst_len);
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                   std::vector<transport::MemRegion> regions) override {
        return tcp_->read_into_scatter(mapped(std::move(endpoint)), object_id, std::move(regions));
    }
    runtime::Task<std::uint64_t> read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                         std::uint64_t range_offset, std::uint64_t range_len,
                                                         std::vector<transport::MemRegion> regions) override {
        return tcp_->read_range_into_scatter(mapped(std::move(endpoint)), object_id, range_offset, range_len,
                                             std::move(regions));
    }
    runtime::Task<void> write_gathered_at(std::string endpoint, std::uint64_t offset,
                                          std::vector<transport::MemRegion> sources,
                                          std::uint64_t stored_size) override {
        return tcp_->write_gathered_at(mapped(std::move(endpoint)), offset, std::move(sources), stored_size);
    }
    runtime::Task<std::vector<std::optional<Error>>> write_gathered_at_many(
        std::string endpoint, std::vector<transport::GatherWrite> writes) override {
        std::optional<std::pair<std::uint8_t, std::uint64_t>> misdirected;
        {
            std::lock_guard lock(mu_);
            misdirected = misdirected_;
        }
        for (auto& w : writes) {
            if (!misdirected || w.sources.empty() || w.sources.front().len == 0) continue;
            if (*reinterpret_cast<const std::uint8_t*>(w.sources.front().ptr) == misdirected->first) {
                w.offset = misdirected->second;
            }
        }
        return tcp_->write_gathered_at_many(mapped(std::move(endpoint)), std::move(writes));
    }
    runtime::Task<std::vector<Result<std::uint64_t>>> read_many_into_scatter(
        std::string endpoint, std::vector<transport::ScatterRead> reads) override {
        return tcp_->read_many_into_scatter(mapped(std::move(endpoint)), std::move(reads));
    }
    runtime::Task<std::vector<std::optional<Error>>> touch_many(std::string endpoint,
                                                               std::vector<std::uint64_t> object_ids) override {
        return tcp_->touch_many(mapped(std::move(endpoint)), std::move(object_ids));
    }

private:
    std::string mapped(std::string endpoint) const {
        std::lock_guard lock(mu_);
        return endpoint == from_ ? to_ : endpoint;
    }

    mutable std::mutex mu_;
    std::string from_;
    std::string to_;
    std::optional<std::pair<std::uint8_t, std::uint64_t>> misdirected_;
    std::shared_ptr<transport::tcp::TcpTransport> tcp_ = std::make_shared<transport::tcp::TcpTransport>();
};

// The batch positions the broken connection left unanswered, once the client has closed it.
// A stripe is a run of consecutive positions, so the broken one runs from the first position the
// relay saw on it to the first position another connection started with; items of that run the
// client had not yet sent when it met the break count too (they never reached the relay).
// `carried[i]` is what the relay records for position i (a payload's first byte, an object id).
std::set<std::size_t> unanswered_on_the_cut(const DataPlaneProxy& proxy, std::uint8_t opcode,
                                            const std::vector<std::uint64_t>& carried,
                                            std::size_t answered = kAnswered) {
    EXPECT_TRUE(proxy.cut());
    EXPECT_TRUE(wait_until([&] { return proxy.closed_by_client(0); })) << "the broken connection was kept";
    const auto position_of = [&](std::uint64_t item) {
        return static_cast<std::size_t>(std::find(carried.begin(), carried.end(), item) - carried.begin());
    };
    const auto first_of = [&](std::size_t connection) {
        for (const auto& f : proxy.frames(connection)) {
            if (f.opcode == opcode) return position_of(f.item);
        }
        return carried.size();
    };
    const auto begin = first_of(0);
    auto end = carried.size();
    for (std::size_t c = 1; c < proxy.accepted(); ++c) {
        const auto first = first_of(c);
        if (first > begin && first < end) end = first;
    }
    std::vector<std::size_t> seen;
    for (const auto& f : proxy.frames(0)) {
        // A WRITE_AT whose payload the relay dropped after the cut names no item.
        if (f.opcode != opcode) continue;
        if (const auto p = position_of(f.item); p < carried.size()) seen.push_back(p);
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k], begin + k) << "the broken connection did not carry one run of consecutive items";
    }
    EXPECT_GT(end - begin, answered) << "the broken connection's run had no unanswered item";
    std::set<std::size_t> out;
    for (auto i = begin + std::min(answered, end - begin); i < end; ++i) out.insert(i);
    return out;
}

// How many of the relay's connections carried requests of `opcode`.
std::size_t connections_carrying(const DataPlaneProxy& proxy, std::uint8_t opcode) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < proxy.accepted(); ++i) {
        const auto frames = proxy.frames(i);
        n += std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.opcode == opcode; }) ? 1 : 0;
    }
    return n;
}

// Puts `count` objects "held0", "held1", ... of `block` bytes on `holder`, each published before
// the next; returns their records, in key order.
std::vector<model::ObjectMetadata> put_held(const ClientPtr& holder,
                                            const std::shared_ptr<metadata::RedisMetadataStore>& store,
                                            Payloads& payloads, std::size_t count = kItems,
                                            std::uint64_t block = kBlock) {
    std::vector<model::ObjectMetadata> held;
    for (std::size_t i = 0; i < count; ++i) {
        held.push_back(put_published(holder, store, payloads, {"held" + std::to_string(i)}, block, fill_of(i)).front());
    }
    return held;
}

// Reads each of `keys` (kBlock bytes) back through `reader` and compares it with `bytes`.
void expect_read_back(const ClientPtr& reader, const std::vector<std::string>& keys,
                      const std::vector<std::vector<std::uint8_t>>& bytes) {
    std::vector<std::vector<std::uint8_t>> got(keys.size(), std::vector<std::uint8_t>(kBlock, 0xEE));
    std::vector<ScatterGetItem> gets;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        gets.push_back({keys[i], {{reinterpret_cast<std::uint64_t>(got[i].data()), kBlock}}});
    }
    auto read = run(get_raw_scatter_batch(reader, std::move(gets), model::GetOptions::defaults()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(read[i].ok()) << keys[i] << ": " << read[i].error().message();
        EXPECT_EQ(got[i], bytes[i]) << keys[i];
    }
}

TEST(StripedBatch, APutWhoseConnectionBreaksFailsOnlyWhatThatConnectionLeftUnanswered) {
    RedisServer server;
    auto store = open_store(server);
    auto node_policy = std::make_shared<ScriptedPolicy>();
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto node = builder_for("node", open_store(server), nullptr, 4 << 20)
                    .cache_node_rpc_addr("127.0.0.1:0")
                    .placement_policy(node_policy)
                    .try_build();
    run(start(node));
    DataPlaneProxy proxy(node->data_plane_addr(), 0, kAnswered);
    auto redirect = std::make_shared<RedirectTransport>();
    redirect->redirect(node->data_plane_addr(), proxy.endpoint());
    auto writer = builder_for("writer", store, redirect).placement_policy(policy).try_build();
    run(start(writer));

    Payloads payloads;
    std::vector<PutItem> items;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kItems; ++i) {
        keys.push_back("striped" + std::to_string(i));
        items.push_back(payloads.item(keys.back(), kBlock, fill_of(i)));
    }
    auto r = put_batch(writer, std::move(items));
    EXPECT_EQ(connections_carrying(proxy, kOpWriteAt), 4u);
    std::vector<std::uint64_t> carried;
    for (std::size_t i = 0; i < kItems; ++i) carried.push_back(fill_of(i));
    const auto unanswered = unanswered_on_the_cut(proxy, kOpWriteAt, carried);
    std::vector<std::string> acked;
    std::vector<std::vector<std::uint8_t>> acked_bytes;
    for (std::size_t i = 0; i < kItems; ++i) {
        const bool cut_off = unanswered.count(i) > 0;
        EXPECT_EQ(r[i].ok(), !cut_off) << i << ": " << (r[i].ok() ? "acknowledged" : r[i].error().message());
        EXPECT_EQ(record_of(store, keys[i]).has_value(), r[i].ok()) << i;
        if (!r[i].ok()) continue;
        acked.push_back(keys[i]);
        acked_bytes.push_back(payloads.buffers[i]);
    }
    EXPECT_EQ(writer->tiers().remote_dram_peer("node")->used(), acked.size() * kBlock);
    // Each run's BINDs follow its answered pushes: none went out for an item left unanswered.
    EXPECT_EQ(node->metrics()->remote_dram_bind_total.get(), acked.size());

    // Read back over a connection of its own to the node.
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    expect_read_back(reader, acked, acked_bytes);
    for (const auto& c : {reader, writer, node}) run(stop(c));
}

// A striped put in which the node refuses one push in the middle of a run (it names the range of
// an object the node holds, so the node drops its payload, answers "refused" and goes on with the
// connection): that item alone fails, no BIND is sent for its slot and no record names it, its
// reservation is given back, and the object whose range it named is untouched. Every other item,
// those behind it on the same connection included, is bound, committed and reads back exact.
TEST(StripedBatch, APushTheNodeRefusesInTheMiddleOfARunFailsOnlyItsItemAndIsNeverBound) {
    constexpr std::size_t kRefused = 13;  // the sixth item of the second of four runs
    RedisServer server;
    auto store = open_store(server);
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto node = builder_for("node", open_store(server), nullptr, 4 << 20)
                    .cache_node_rpc_addr("127.0.0.1:0")
                    .placement_policy(std::make_shared<ScriptedPolicy>())
                    .try_build();
    run(start(node));
    auto misdirecting = std::make_shared<RedirectTransport>();
    auto writer = builder_for("writer", store, misdirecting).placement_policy(policy).try_build();
    run(start(writer));

    Payloads payloads;
    auto prior = put_batch(writer, {payloads.item("prior", kBlock, 0xA5)});
    ASSERT_TRUE(prior[0].ok()) << prior[0].error().message();
    const auto prior_record = record_of(store, "prior");
    ASSERT_TRUE(prior_record);
    misdirecting->misdirect(fill_of(kRefused), prior_record->location.offset);
    const auto binds_before = node->metrics()->remote_dram_bind_total.get();

    std::vector<PutItem> items;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kItems; ++i) {
        keys.push_back("refused" + std::to_string(i));
        items.push_back(payloads.item(keys.back(), kBlock, fill_of(i)));
    }
    auto r = put_batch(writer, std::move(items));
    std::vector<std::string> acked{"prior"};
    std::vector<std::vector<std::uint8_t>> acked_bytes{payloads.buffers[0]};
    for (std::size_t i = 0; i < kItems; ++i) {
        EXPECT_EQ(r[i].ok(), i != kRefused) << i << ": " << (r[i].ok() ? "acknowledged" : r[i].error().message());
        EXPECT_EQ(record_of(store, keys[i]).has_value(), r[i].ok()) << i;
        if (!r[i].ok()) continue;
        acked.push_back(keys[i]);
        acked_bytes.push_back(payloads.buffers[i + 1]);
    }
    EXPECT_EQ(node->metrics()->remote_dram_bind_total.get() - binds_before, kItems - 1);
    // The writer counts only the objects held. On the node the refused item's slot is the one
    // reservation left, named by no frame (no BIND reached it), so the writer's RELEASE could
    // not take it and the reaper frees it, as after a single failed push: here that pass runs.
    EXPECT_EQ(writer->tiers().remote_dram_peer("node")->used(), kItems * kBlock);
    const auto left = run(tier::cache_node::RemoteSlotLedger::reap_expired_pending(node->remote_slot_ledger(), 0,
                                                                                   UINT64_MAX));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, keys[kRefused]);
    EXPECT_TRUE(left[0].frame_object_ids.empty());

    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    expect_read_back(reader, acked, acked_bytes);
    for (const auto& c : {reader, writer, node}) run(stop(c));
}

// Striped put batches from several threads at once, their pushes, BINDs, commits and
// TRACK_COMMITTED exchanges interleaved on the node: every item is acknowledged with its record
// committed, the node counts exactly their bytes, and every one reads back exact.
TEST(StripedBatch, ConcurrentPutBatchesAreAllBoundCommittedAndReadBackExact) {
    constexpr std::size_t kThreads = 3;
    constexpr std::size_t kBatches = 3;
    RedisServer server;
    auto store = open_store(server);
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto node = builder_for("node", open_store(server), nullptr, (kThreads * kBatches * kItems + kItems) * kBlock)
                    .cache_node_rpc_addr("127.0.0.1:0")
                    .placement_policy(std::make_shared<ScriptedPolicy>())
                    .try_build();
    run(start(node));
    auto writer = builder_for("writer", store).placement_policy(policy).try_build();
    run(start(writer));

    std::vector<Payloads> payloads(kThreads);
    std::vector<std::vector<std::string>> acked(kThreads);
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (std::size_t b = 0; b < kBatches; ++b) {
                std::vector<PutItem> items;
                std::vector<std::string> keys;
                for (std::size_t i = 0; i < kItems; ++i) {
                    keys.push_back(fmt::format("loop-{}-{}-{}", t, b, i));
                    const auto fill = static_cast<std::uint8_t>(t * 67 + b * 13 + i * 3 + 1);
                    items.push_back(payloads[t].item(keys.back(), kBlock, fill));
                }
                auto r = put_batch(writer, std::move(items));
                for (std::size_t i = 0; i < kItems; ++i) {
                    EXPECT_TRUE(r[i].ok()) << keys[i] << ": " << r[i].error().message();
                    if (r[i].ok()) acked[t].push_back(keys[i]);
                }
            }
        });
    }
    for (auto& w : writers) w.join();

    std::size_t count = 0;
    for (const auto& keys : acked) count += keys.size();
    EXPECT_EQ(count, kThreads * kBatches * kItems);
    EXPECT_EQ(writer->tiers().remote_dram_peer("node")->used(), count * kBlock);
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    for (std::size_t t = 0; t < kThreads; ++t) {
        ASSERT_EQ(acked[t].size(), payloads[t].buffers.size());
        std::vector<std::vector<std::uint8_t>> got(acked[t].size(), std::vector<std::uint8_t>(kBlock, 0xEE));
        std::vector<ScatterGetItem> gets;
        for (std::size_t i = 0; i < acked[t].size(); ++i) {
            EXPECT_TRUE(record_of(store, acked[t][i]).has_value()) << acked[t][i];
            gets.push_back({acked[t][i], {{reinterpret_cast<std::uint64_t>(got[i].data()), kBlock}}});
        }
        auto read = run(get_raw_scatter_batch(reader, std::move(gets), model::GetOptions::defaults()));
        for (std::size_t i = 0; i < acked[t].size(); ++i) {
            ASSERT_TRUE(read[i].ok()) << acked[t][i] << ": " << read[i].error().message();
            EXPECT_EQ(got[i], payloads[t].buffers[i]) << acked[t][i];
        }
    }
    for (const auto& c : {reader, writer, node}) run(stop(c));
}

// How a test batch get is called: as a coroutine on the runtime, or blocking a thread of the test
// (get_raw_scatter_batch_blocking) once the reader knows its records and holder from memory, so
// nothing of the batch waits for Redis.
enum class GetWay { Coroutine, BlockingFromMemory };

std::vector<Result<std::uint64_t>> get_batch(GetWay way, const ClientPtr& reader, std::vector<ScatterGetItem> gets,
                                             model::GetOptions options = model::GetOptions::defaults()) {
    if (way == GetWay::Coroutine) return run(get_raw_scatter_batch(reader, std::move(gets), std::move(options)));
    return get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, std::move(gets),
                                          std::move(options));
}

// A started holder with `count` objects of `block` bytes put and published (put_held): their
// keys and ids in order.
struct HeldObjects {
    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr holder;
    Payloads payloads;
    std::vector<std::string> keys;
    std::vector<std::uint64_t> ids;

    explicit HeldObjects(std::size_t count = kItems, std::uint64_t block = kBlock)
        : holder(builder_for("holder", open_store(server), nullptr, std::max<std::uint64_t>(4 << 20, 2 * count * block))
                     .try_build()) {
        run(start(holder));
        for (const auto& record : put_held(holder, store, payloads, count, block)) {
            keys.push_back(record.key);
            ids.push_back(record.object_id);
        }
    }
};

// One item per key, each read into its own buffer of `got`.
std::vector<ScatterGetItem> gets_into(const std::vector<std::string>& keys,
                                      std::vector<std::vector<std::uint8_t>>& got) {
    std::vector<ScatterGetItem> gets;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        gets.push_back({keys[i], {{reinterpret_cast<std::uint64_t>(got[i].data()), got[i].size()}}});
    }
    return gets;
}

// Puts every record of `keys` and the holder's registration in the reader's caches, checked, so
// that a batch of them is planned from memory alone.
void know_from_memory(const ClientPtr& reader, const std::vector<std::string>& keys) {
    for (const auto& found : lookup(reader, keys)) ASSERT_TRUE(found.ok() && found.value());
    run(resolve_peer(reader, "holder"));
    auto settled = settled_answers(lookup_in_memory_now(reader, keys));
    ASSERT_TRUE(settled) << "the records are not all in the reader's memory";
    for (const auto& found : *settled) {
        ASSERT_TRUE(remote_plan_from_memory_now(*reader, *found.value())) << "the holder is not known from memory";
    }
}

// Either way, a batch get whose connection breaks mid-batch: exactly the items that connection
// left unanswered fail, every other item reads exact, and the holder is told of every item read
// (and of no other) once, behind the answer.
TEST(StripedBatch, AGetWhoseConnectionBreaksFailsOnlyWhatThatConnectionLeftUnanswered) {
    for (const auto way : {GetWay::Coroutine, GetWay::BlockingFromMemory}) {
        SCOPED_TRACE(way == GetWay::Coroutine ? "coroutine" : "blocking, planned from memory");
        HeldObjects held;
        const auto& keys = held.keys;
        const auto& ids = held.ids;
        const auto& holder = held.holder;
        const auto& payloads = held.payloads;
        DataPlaneProxy proxy(holder->data_plane_addr(), 0, kAnswered);
        auto redirect = std::make_shared<RedirectTransport>();
        redirect->redirect(holder->data_plane_addr(), proxy.endpoint());
        auto reader = builder_for("reader", open_store(held.server), redirect).try_build();
        run(start(reader));
        if (way == GetWay::BlockingFromMemory) know_from_memory(reader, keys);

        std::vector<std::vector<std::uint8_t>> got(kItems, std::vector<std::uint8_t>(kBlock, 0xEE));
        auto read = get_batch(way, reader, gets_into(keys, got));
        EXPECT_EQ(connections_carrying(proxy, kOpRead), 4u);
        const auto unanswered = unanswered_on_the_cut(proxy, kOpRead, ids);
        std::multiset<std::uint64_t> read_ids;
        for (std::size_t i = 0; i < kItems; ++i) {
            const bool cut_off = unanswered.count(i) > 0;
            ASSERT_EQ(read[i].ok(), !cut_off) << i << ": " << (read[i].ok() ? "read" : read[i].error().message());
            if (read[i].ok()) {
                EXPECT_EQ(got[i], payloads.buffers[i]) << i;
                read_ids.insert(ids[i]);
            }
        }
        const auto touched = [&] {
            std::multiset<std::uint64_t> out;
            for (std::size_t c = 0; c < proxy.accepted(); ++c) {
                for (const auto& f : proxy.frames(c)) {
                    if (f.opcode == transport::tcp::kOpTouch) out.insert(f.item);
                }
            }
            return out;
        };
        EXPECT_TRUE(wait_until([&] { return touched().size() >= read_ids.size(); }));
        for (const auto& c : {reader, holder}) run(stop(c));
        EXPECT_EQ(touched(), read_ids);
    }
}

// The Python module's batch: 8 objects of 256 KiB, from a blocking caller whose first batch
// looks its records up in Redis. It is striped over four connections, two objects each, and one
// connection broken after its first reply fails exactly its second object (and is closed, not
// pooled); the next batch reads every object exact.
TEST(StripedBatch, APythonSizeBlockingBatchIsStripedAndABreakFailsOnlyItsUnansweredItem) {
    constexpr std::size_t kPyItems = 8;
    constexpr std::uint64_t kPyBlock = 256 << 10;
    HeldObjects held(kPyItems, kPyBlock);
    const auto& keys = held.keys;
    const auto& holder = held.holder;
    DataPlaneProxy proxy(holder->data_plane_addr(), 0, 1);
    auto redirect = std::make_shared<RedirectTransport>();
    redirect->redirect(holder->data_plane_addr(), proxy.endpoint());
    auto reader = builder_for("reader", open_store(held.server), redirect).try_build();
    run(start(reader));

    const auto read_all = [&](std::vector<std::vector<std::uint8_t>>& got) {
        return get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, gets_into(keys, got),
                                              model::GetOptions::defaults());
    };
    std::vector<std::vector<std::uint8_t>> got(kPyItems, std::vector<std::uint8_t>(kPyBlock, 0xEE));
    const auto read = read_all(got);
    ASSERT_EQ(read.size(), kPyItems);
    EXPECT_EQ(connections_carrying(proxy, kOpRead), 4u);
    const auto unanswered = unanswered_on_the_cut(proxy, kOpRead, held.ids, 1);
    EXPECT_EQ(unanswered.size(), 1u);
    for (std::size_t i = 0; i < kPyItems; ++i) {
        const bool cut_off = unanswered.count(i) > 0;
        ASSERT_EQ(read[i].ok(), !cut_off) << i << ": " << (read[i].ok() ? "read" : read[i].error().message());
        if (read[i].ok()) {
            EXPECT_EQ(got[i], held.payloads.buffers[i]) << i;
        }
    }
    // The cut marked the holder unavailable for a while (noted before the batch returned), and
    // whether the next batch consults that mark depends on the path it takes: it is cleared
    // here, since the reread is to show that the broken connection was not pooled.
    run(clear_peer_failure(reader, "holder"));
    std::vector<std::vector<std::uint8_t>> again(kPyItems, std::vector<std::uint8_t>(kPyBlock, 0xEE));
    const auto reread = read_all(again);
    for (std::size_t i = 0; i < kPyItems; ++i) {
        ASSERT_TRUE(reread[i].ok()) << i << ": " << reread[i].error().message();
        EXPECT_EQ(again[i], held.payloads.buffers[i]) << i;
    }
    for (const auto& c : {reader, holder}) run(stop(c));
}

// A blocking striped batch, planned from memory, whose holder never answers: when the request's
// time is up every item fails with the time-out, and the call returns only once every stripe has
// ended, with no byte of any destination written.
TEST(StripedBatch, ABlockingStripedGetWhoseHolderStallsTimesOutWhole) {
    HeldObjects held;
    // Takes connections and their requests, and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    socklen_t len = sizeof sa;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
    auto redirect = std::make_shared<RedirectTransport>();
    redirect->redirect(held.holder->data_plane_addr(), "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
    auto reader = builder_for("reader", open_store(held.server), redirect).try_build();
    run(start(reader));
    know_from_memory(reader, held.keys);

    std::vector<std::vector<std::uint8_t>> got(kItems, std::vector<std::uint8_t>(kBlock, 0xEE));
    auto options = model::GetOptions::defaults();
    options.timeout_ms = 300;
    auto read = get_batch(GetWay::BlockingFromMemory, reader, gets_into(held.keys, got), options);
    ASSERT_EQ(read.size(), kItems);
    const std::vector<std::uint8_t> untouched(kBlock, 0xEE);
    for (std::size_t i = 0; i < kItems; ++i) {
        ASSERT_FALSE(read[i].ok()) << i;
        EXPECT_TRUE(read[i].error().is_timeout()) << i << ": " << read[i].error().message();
        EXPECT_EQ(got[i], untouched) << i;
    }
    for (const auto& c : {reader, held.holder}) run(stop(c));
    ::close(silent);
}

// Plans taken from the peer cache without a wait must still see the holder's failure mark: a
// batch that meets it has those items refused, every other item read exact, on every thread.
TEST(StripedBatch, BatchesRacingTheHoldersFailureMarkReadExactOrAreRefused) {
    RedisServer server;
    auto store = open_store(server);
    auto holder = builder_for("holder", open_store(server), nullptr, 4 << 20).try_build();
    run(start(holder));
    Payloads payloads;
    std::vector<std::string> keys;
    for (const auto& record : put_held(holder, store, payloads)) keys.push_back(record.key);
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    const std::string refused = "holder holder is temporarily marked unavailable";

    // Reads one batch into fresh buffers; counts the items read exact and the refused ones, and
    // fails the test on anything else.
    auto read_batch = [&](std::size_t& exact, std::size_t& marked) {
        std::vector<std::vector<std::uint8_t>> got(kItems, std::vector<std::uint8_t>(kBlock, 0xEE));
        std::vector<ScatterGetItem> gets;
        for (std::size_t i = 0; i < kItems; ++i) {
            gets.push_back({keys[i], {{reinterpret_cast<std::uint64_t>(got[i].data()), kBlock}}});
        }
        auto read = run(get_raw_scatter_batch(reader, std::move(gets), model::GetOptions::defaults()));
        ASSERT_EQ(read.size(), kItems);
        for (std::size_t i = 0; i < kItems; ++i) {
            if (read[i].ok()) {
                ++exact;
                EXPECT_EQ(read[i].value(), kBlock) << i;
                EXPECT_EQ(got[i], payloads.buffers[i]) << i;
            } else {
                ++marked;
                EXPECT_EQ(read[i].error().message(), refused) << i;
            }
        }
    };
    std::size_t exact = 0;
    std::size_t marked = 0;
    read_batch(exact, marked);  // the holder's registration is in the peer cache from here on
    ASSERT_EQ(exact, kItems);

    std::atomic<bool> done{false};
    std::thread marker([&] {
        while (!done.load()) {
            run(note_peer_failure(reader, "holder"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            run(clear_peer_failure(reader, "holder"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    constexpr std::size_t kThreads = 3;
    constexpr std::size_t kBatches = 8;
    std::vector<std::size_t> exact_by(kThreads, 0), marked_by(kThreads, 0);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            for (std::size_t b = 0; b < kBatches; ++b) read_batch(exact_by[t], marked_by[t]);
        });
    }
    for (auto& r : readers) r.join();
    done = true;
    marker.join();
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(exact_by[t] + marked_by[t], kBatches * kItems);
    }
    run(clear_peer_failure(reader, "holder"));
    exact = marked = 0;
    read_batch(exact, marked);
    EXPECT_EQ(exact, kItems);
    for (const auto& c : {reader, holder}) run(stop(c));
}

}  // namespace
}  // namespace kestrum::client::testing
