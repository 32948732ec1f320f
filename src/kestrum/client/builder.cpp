/*
 * Collects a client's settings through chained setters that store without checking, then turns
 * them into a client in one synchronous step. try_build moves the settings into a local, validates
 * them, creates the DRAM arena, object table, runtime slot and optional shared-filesystem tier,
 * and gathers these in a Parts that the client's constructor consumes. A hook on the arena's store
 * shares the object table and runtime slot, so a peer's read can refresh recency without a handle
 * to the client. Values needed more than once are copied first and moved at their last use, so
 * statement order matters.
 */
#include "kestrum/client/builder.hpp"

#include <utility>

#include <fmt/format.h>

#include "kestrum/model/clock.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client {

namespace {

// Takes the table by value so the coroutine frame owns a reference; the task may still run after
// the hook that spawned it has returned.
runtime::Task<void> touch_entry(std::shared_ptr<local_objects::LocalObjectTable> table, std::uint64_t object_id) {
    co_await local_objects::LocalObjectTable::touch(std::move(table), object_id);
}

// A peer's touch of one of our objects after a remote read moves its entry to the tail of the
// recency lists, so remote readers keep it from becoming an eviction victim. The hook runs on
// the transport's server task and must not wait: it spawns the table update. It holds the
// table and (weakly) the client's runtime slot, never the client.
transport::LocalStore::TouchHook make_touch_hook(std::shared_ptr<local_objects::LocalObjectTable> table,
                                                 std::weak_ptr<ClientRuntime> runtime) {
    return [table = std::move(table), runtime = std::move(runtime)](std::uint64_t object_id) {
        // A slot that is already gone means the client is being torn down, so the touch is
        // dropped. The key carries the object id, such as local-touch:7 for object 7, so only
        // touches of the same object can coalesce.
        auto rt = runtime.lock();
        if (!rt) return;
        const auto bound = rt->executor();
        // No executor is bound before the first start, and a touch arriving that early is dropped.
        if (!bound) return;
        // On a thread of the client's own runtime (the server task serving the touch) the update
        // runs on that thread's context: a run of touches then wakes no other thread.
        rt->spawn_follow_up_here(runtime::this_thread_or_fresh(*bound), "local touch",
                                 fmt::format("local-touch:{}", object_id), touch_entry(table, object_id));
    };
}

}  // namespace

KestrumClientBuilder::KestrumClientBuilder(std::string client_id, std::string hostname, std::string data_plane_addr,
                                           std::shared_ptr<metadata::RedisMetadataStore> metadata,
                                           std::shared_ptr<transport::Transport> transport, std::uint64_t capacity)
    : client_id_(std::move(client_id)),
      hostname_(std::move(hostname)),
      data_plane_addr_(std::move(data_plane_addr)),
      metadata_(std::move(metadata)),
      transport_(std::move(transport)),
      capacity_(capacity) {}

// nullopt clears an earlier size. Zero is stored as given and refused in try_build.
KestrumClientBuilder& KestrumClientBuilder::fixed_block_size(std::optional<std::uint64_t> size) {
    fixed_block_size_ = size;
    return *this;
}

KestrumClientBuilder& KestrumClientBuilder::hot_cache_fraction(double fraction) {
    hot_cache_fraction_ = fraction;
    return *this;
}

// Reaches only the default policy; with a caller's own policy the value is ignored.
KestrumClientBuilder& KestrumClientBuilder::hot_cache_min_shared_fs_reads(std::uint32_t reads) {
    hot_cache_min_shared_fs_reads_ = reads;
    return *this;
}

// Engages the optional, and no setter disengages it again.
KestrumClientBuilder& KestrumClientBuilder::cache_node_rpc_addr(std::string addr) {
    cache_node_rpc_addr_ = std::move(addr);
    return *this;
}

KestrumClientBuilder& KestrumClientBuilder::shared_fs(std::optional<storage::SharedFsConfig> config) {
    shared_fs_ = std::move(config);
    return *this;
}

// A null policy is the same as none: try_build then makes the default one.
KestrumClientBuilder& KestrumClientBuilder::placement_policy(std::shared_ptr<tier::PlacementPolicy> policy) {
    placement_policy_ = std::move(policy);
    return *this;
}

// A null clock is allowed; the client's constructor falls back to the system time source.
KestrumClientBuilder& KestrumClientBuilder::time_source(std::shared_ptr<runtime::TimeSource> clock) {
    clock_ = std::move(clock);
    return *this;
}

// The metadata and transport handles must be non-null, because both are dereferenced here. On an
// exception the pieces made so far are released as the locals unwind.
ClientPtr KestrumClientBuilder::try_build() {
    // Everything moves out first, so the builder is consumed whatever happens below.
    KestrumClientBuilder b = std::move(*this);

    // The validator answers with a message, and an empty one means the id is valid.
    if (auto message = model::validate_client_id(b.client_id_); !message.empty()) throw Error(std::move(message));
    if (b.fixed_block_size_ && *b.fixed_block_size_ == 0) throw Error("fixed block size must be > 0");
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // 0.0 and 1.0 pass; 1.2 does not.
    if (!(b.hot_cache_fraction_ >= 0.0 && b.hot_cache_fraction_ <= 1.0))
        throw Error("hot cache fraction must be between 0.0 and 1.0");

    KestrumClient::Parts parts;
    parts.object_id_base = object_id_base(b.client_id_);
    parts.first_object_sequence = random_sequence_start();
    // Asked now because the arena needs the answer at creation, before the transport moves into
    // parts.
    const bool pinned = b.transport_->prefers_pinned_host_arena();

    model::SegmentMetadata segment;
    // Index 0 must match the id given to the DRAM backend below, so that the record and the arena
    // name the same segment.
    segment.segment_id = model::SegmentId{b.client_id_, 0};
    segment.client_id = b.client_id_;
    segment.tier = model::Tier::Dram;
    segment.capacity = b.capacity_;
    segment.used = 0;
    segment.state = model::SegmentState::Active;
    segment.last_heartbeat_ms = model::now_ms();

    auto local_dram = tier::LocalDramBackend::create(model::SegmentId{b.client_id_, 0}, b.capacity_, pinned);
    auto table = local_objects::LocalObjectTable::create();
    parts.runtime = std::make_shared<ClientRuntime>();
    // The table is copied, since parts takes the original later. The runtime slot converts to a
    // weak handle, so the hook does not keep it alive.
    local_dram->store().add_touch_hook(make_touch_hook(table, parts.runtime));

    std::shared_ptr<tier::shared_fs::SharedFsBackend> shared_fs;
    if (b.shared_fs_) {
        // May throw the storage's own error; nothing has been started by then, so unwinding is
        // enough.
        auto storage = storage::SharedFsStorage::new_inner(*b.shared_fs_, b.client_id_);
        shared_fs = std::make_shared<tier::shared_fs::SharedFsBackend>(
            model::SegmentId{b.client_id_, kSharedFsSegmentIndex}, std::move(storage));
    }
    // Read before the next statement moves shared_fs away and leaves it null.
    const bool has_shared_fs = shared_fs != nullptr;
    tier::TierRegistry tiers(b.client_id_, local_dram, std::move(shared_fs));

    auto policy = b.placement_policy_;
    if (!policy) {
        policy = std::make_shared<tier::DefaultPlacementPolicy>(b.capacity_, b.hot_cache_min_shared_fs_reads_,
                                                                has_shared_fs, b.hot_cache_fraction_);
    }
    // Applies to a caller's policy as well as the default one. A fixed size of 4096 announces the
    // single class {4096}, the same class the client's constructor records from parts.
    if (b.fixed_block_size_) {
        const std::uint64_t classes[] = {*b.fixed_block_size_};
        policy->on_block_size_classes_known(classes);
    }

    // Reads the key namespace while b still holds the metadata handle, which moves into parts
    // further down.
    parts.metrics = observability::ProcessMetrics::create(b.metadata_->key_namespace());
    parts.remote_slot_ledger = tier::cache_node::RemoteSlotLedger::create(parts.metrics);
    parts.client_id = b.client_id_;
    parts.hostname = std::move(b.hostname_);
    parts.data_plane_addr = std::move(b.data_plane_addr_);
    parts.capacity = b.capacity_;
    parts.fixed_block_size = b.fixed_block_size_;
    parts.cache_node_rpc_addr = std::move(b.cache_node_rpc_addr_);
    parts.metadata = std::move(b.metadata_);
    parts.transport = std::move(b.transport_);
    parts.segment = std::make_shared<SegmentRecord>(std::move(segment));
    parts.tiers = std::move(tiers);
    parts.policy = std::move(policy);
    parts.local_table = std::move(table);
    parts.clock = std::move(b.clock_);
    return std::make_shared<KestrumClient>(std::move(parts));
}

}  // namespace kestrum::client
