#pragma once
// Helpers of the client tests: a store on a fresh redis-server of the fixture, clients built
// over a TCP transport on 127.0.0.1, local objects placed in a client's arena the way the write
// path places them, and a bounded wait for conditions that background work makes true.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/held_runtime.hpp"
#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/builder.hpp"
#include "kestrum/client/client.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace kestrum::client::testing {

using kestrum::testing::RedisServer;
using kestrum::testing::run;
using local_objects::LocalObjectState;

inline constexpr const char* kCluster = "test";

// The client's heartbeats so far: each writes the segment record once. Counted by the metrics
// the client attached to its store at start, so give each such client a store of its own (the
// first client to start on a store keeps it).
inline std::uint64_t heartbeats(const ClientPtr& c) {
    return c->metrics()->redis_op_latency_us.with_label_values({"put_segment"}).count();
}

// Whether something accepts TCP connections at "host:port" now.
inline bool accepts_connections(const std::string& endpoint) {
    auto colon = endpoint.rfind(':');
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address(endpoint.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(endpoint.substr(colon + 1)))},
                   ec);
    return !ec;
}

inline runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> open_store_task(std::string url) {
    auto store = co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), kCluster);
    co_return std::make_shared<metadata::RedisMetadataStore>(std::move(store));
}

inline std::shared_ptr<metadata::RedisMetadataStore> open_store(const RedisServer& server) {
    return run(open_store_task(server.url()));
}

// A builder for `id` with its own TCP transport on 127.0.0.1, port 0, and a 1 MiB arena.
inline KestrumClientBuilder builder_for(std::string id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                        std::shared_ptr<transport::Transport> transport = nullptr,
                                        std::uint64_t capacity = 1 << 20) {
    if (!transport) transport = std::make_shared<transport::tcp::TcpTransport>();
    return KestrumClientBuilder(id, "host-" + id, "127.0.0.1:0", std::move(store), std::move(transport), capacity);
}

// Polls `condition` until it holds or `limit` passes; the limit is generous on purpose.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Holds every pass of a background task's pause seam (a `set_..._pause` test hook) while
// `held` is set, counting the passes; bounded, so a failing test still ends. Installs itself on
// construction and removes itself on destruction, letting go of any pass it holds then. The
// flags live apart from the hold, so a pass still waiting when a test ends early (a failed
// assertion) never reads a destroyed hold.
class SeamHold {
    struct Flags {
        std::atomic<bool> held{true};
        std::atomic<int> entered{0};
    };

public:
    using Install = void (*)(std::function<runtime::Task<void>()>);
    explicit SeamHold(Install install)
        : install_(install), flags_(std::make_shared<Flags>()), held(flags_->held), entered(flags_->entered) {
        install_([flags = flags_] { return wait(flags); });
    }
    ~SeamHold() {
        install_(nullptr);
        flags_->held = false;
    }
    SeamHold(const SeamHold&) = delete;
    SeamHold& operator=(const SeamHold&) = delete;

private:
    static runtime::Task<void> wait(std::shared_ptr<Flags> flags) {
        flags->entered.fetch_add(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (flags->held.load() && std::chrono::steady_clock::now() < end) {
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Install install_;
    std::shared_ptr<Flags> flags_;

public:
    std::atomic<bool>& held;
    std::atomic<int>& entered;
};

// Waits until `c` has heartbeaten `n` more times.
inline void wait_heartbeats(const ClientPtr& c, std::uint64_t n) {
    const auto target = heartbeats(c) + n;
    ASSERT_TRUE(wait_until([&] { return heartbeats(c) >= target; }));
}

// The record of an object of `client` in its DRAM arena at `offset`.
inline model::ObjectMetadata local_record(const KestrumClient& client, std::string key, std::uint64_t object_id,
                                          std::uint64_t offset, std::uint64_t size, std::uint64_t expire_at_ms) {
    model::ObjectMetadata m;
    m.object_id = object_id;
    m.key = std::move(key);
    m.size = size;
    m.layout = model::SliceLayout::for_size(size);
    m.state = model::ObjectState::Visible;
    m.creator_client = client.client_id();
    m.location.holder = client.client_id();
    m.location.segment_id = model::SegmentId{client.client_id(), 0};
    m.location.tier = model::Tier::Dram;
    m.location.offset = offset;
    m.location.size = size;
    m.created_at_ms = model::now_ms();
    m.expire_at_ms = expire_at_ms;
    m.version = 1;
    return m;
}

// Places `size` bytes under a new object id in the client's arena, raises the segment's
// `used` as the write path does, and tracks the object in `state`. Returns its record.
inline runtime::Task<model::ObjectMetadata> place_local_task(ClientPtr client, std::string key, std::uint64_t size,
                                                             LocalObjectState state, std::uint64_t expire_at_ms) {
    const auto object_id = client->next_object_id();
    tier::ReserveRequest request{key, object_id, size, 1};
    auto reserve = client->local_dram()->reserve(std::move(request));
    auto slot = co_await std::move(reserve);
    if (!slot) throw Error("no room in the test arena");
    auto write = client->local_dram()->write_bytes(object_id, *slot, transport::Bytes(size, 0x5a));
    co_await std::move(write);
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        segment.value.used += slot->size;
    }
    auto record = local_record(*client, std::move(key), object_id, slot->offset, slot->size, expire_at_ms);
    auto track = track_local_object_with_state(client, record, state);
    co_await std::move(track);
    co_return record;
}

inline model::ObjectMetadata place_local(const ClientPtr& client, std::string key, std::uint64_t size = 4096,
                                         LocalObjectState state = LocalObjectState::Published,
                                         std::uint64_t expire_at_ms = model::now_ms() + 600000) {
    return run(place_local_task(client, std::move(key), size, state, expire_at_ms));
}

inline runtime::Task<metadata::CommitOutcome> commit_task(std::shared_ptr<metadata::RedisMetadataStore> store,
                                                          model::ObjectMetadata record) {
    auto commit = store->commit_object(std::move(record), 600000);
    co_return co_await std::move(commit);
}

// Writes the record to Redis as a publication would.
inline void publish(const std::shared_ptr<metadata::RedisMetadataStore>& store, const model::ObjectMetadata& record) {
    auto outcome = run(commit_task(store, record));
    ASSERT_TRUE(outcome.is_applied()) << outcome.debug();
}

inline runtime::Task<std::optional<local_objects::LocalObjectEntry>> entry_task(ClientPtr client, std::uint64_t id) {
    auto snapshot = co_await local_objects::LocalObjectTable::snapshot(client->local_table());
    for (auto& [handle, entry] : snapshot) {
        if (handle == id) co_return entry;
    }
    co_return std::nullopt;
}

// The table entry under `id`, if any.
inline std::optional<local_objects::LocalObjectEntry> table_entry(const ClientPtr& client, std::uint64_t id) {
    return run(entry_task(client, id));
}

// Whether the table holds `id` and its record is published.
inline bool published_entry(const ClientPtr& client, std::uint64_t id) {
    auto e = table_entry(client, id);
    return e && e->state == local_objects::LocalObjectState::Published;
}

// Waits until the table holds every object of `acks` published; false when one never is.
inline bool wait_published(const ClientPtr& client, const std::vector<model::PutAck>& acks) {
    for (const auto& a : acks) {
        if (!wait_until([&] { return published_entry(client, a.object_id); })) return false;
    }
    return true;
}

inline runtime::Task<std::uint64_t> segment_used_task(ClientPtr client) {
    auto& segment = *client->segment();
    auto guard = co_await segment.mu.lock();
    co_return segment.value.used;
}

inline std::uint64_t segment_used(const ClientPtr& client) { return run(segment_used_task(client)); }

// Every runtime thread held busy (tests/fixtures/held_runtime.hpp).
using kestrum::testing::HeldRuntime;

}  // namespace kestrum::client::testing
