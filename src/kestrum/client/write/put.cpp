#include "kestrum/client/write/put.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/write/batch_reclaim.hpp"
#include "kestrum/client/write/direct_put.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/client/write/put_batch_state.hpp"
#include "kestrum/client/write/reclaim_here.hpp"
#include "kestrum/client/write/remote_reserve_ahead.hpp"
#include "kestrum/client/write/write_steps.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using PutResult = Result<model::PutAck>;

model::PutAck ack_of(const std::string& key, const model::ObjectMetadata& m) { return {key, m.object_id, m.version}; }

// The direct items of one batch, running while the put goes on with its later items. Each is
// started at once and reports its record here; the put harvests finished records without
// waiting and, after its last item, drains the rest. A put that ends early (cancelled, or
// failed) aborts the items still running and waits for them (stop): their pushes read the
// caller's regions, which must not happen after the call has returned.
class DirectItemSet {
public:
    DirectItemSet() : state_(std::make_shared<State>()) {}
    DirectItemSet(const DirectItemSet&) = delete;
    DirectItemSet& operator=(const DirectItemSet&) = delete;
    ~DirectItemSet() {
        for (auto& h : handles_) h.abort();
    }

    void start(runtime::Executor ex, runtime::Task<DirectCompletion> item) {
        handles_.push_back(runtime::TaskHandle::spawn(std::move(ex), report(state_, std::move(item))));
    }
    // Items that run as one task and report their records together.
    void start_many(runtime::Executor ex, runtime::Task<std::vector<DirectCompletion>> items) {
        handles_.push_back(runtime::TaskHandle::spawn_on(std::move(ex), report_many(state_, std::move(items))));
    }

    // The records that arrived so far.
    std::vector<DirectCompletion> harvest() {
        std::lock_guard lock(state_->mu);
        return std::exchange(state_->done, {});
    }

    // Waits for every item; returns the records not yet harvested.
    runtime::Task<std::vector<DirectCompletion>> drain() {
        for (auto& h : handles_) {
            auto join = h.join();
            co_await std::move(join);
        }
        handles_.clear();
        co_return harvest();
    }

    // Aborts every item still running and waits until each has ended, even when the waiter is
    // cancelled again meanwhile.
    static runtime::Task<void> stop(std::shared_ptr<DirectItemSet> set) {
        for (auto& h : set->handles_) h.abort();
        for (auto& h : set->handles_) {
            try {
                auto join = runtime::join_even_if_cancelled(h);
                co_await std::move(join);
            } catch (...) {
                // Cancelled again while waiting; the item has ended all the same.
            }
        }
        set->handles_.clear();
    }

private:
    struct State {
        std::mutex mu;
        std::vector<DirectCompletion> done;
    };

    static runtime::Task<void> report(std::shared_ptr<State> state, runtime::Task<DirectCompletion> item) {
        auto record = co_await std::move(item);
        std::lock_guard lock(state->mu);
        state->done.push_back(std::move(record));
    }
    static runtime::Task<void> report_many(std::shared_ptr<State> state,
                                           runtime::Task<std::vector<DirectCompletion>> items) {
        auto records = co_await std::move(items);
        std::lock_guard lock(state->mu);
        for (auto& record : records) state->done.push_back(std::move(record));
    }

    std::shared_ptr<State> state_;
    std::vector<runtime::TaskHandle> handles_;
};

// The cache-node items of a batch waiting for their push, by node in first-seen order. A
// node's items are pushed together once the batch's loop is done, or once it has
// kMaxPipelinedFrames of them.
class RemoteWriteGroups {
public:
    using Node = std::shared_ptr<tier::RemoteDramBackend>;

    // Adds the item; a node's group that is full is started at once.
    void add(const ClientPtr& client, const runtime::RequestDeadline& deadline, const runtime::Executor& ex,
             DirectItemSet& pending, Node node, PendingDirectWrite item) {
        auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g.first == node; });
        if (it == groups_.end()) {
            groups_.emplace_back(std::move(node), std::vector<PendingDirectWrite>{});
            it = std::prev(groups_.end());
        }
        it->second.push_back(std::move(item));
        if (it->second.size() < tier::RemoteDramBackend::kMaxPipelinedFrames) return;
        pending.start_many(ex, write_direct_remote_group(client, deadline, it->first, std::move(it->second)));
        groups_.erase(it);
    }

    // Starts every group.
    void start_all(const ClientPtr& client, const runtime::RequestDeadline& deadline, const runtime::Executor& ex,
                   DirectItemSet& pending) {
        for (auto& [node, items] : groups_) {
            pending.start_many(ex, write_direct_remote_group(client, deadline, node, std::move(items)));
        }
        groups_.clear();
    }

private:
    std::vector<std::pair<Node, std::vector<PendingDirectWrite>>> groups_;
};

using BatchState = PutBatchState;

// Counts a finished direct item into the batch; one whose commit was left to the batch goes to
// `uncommitted` instead.
void apply(const KestrumClient& client, BatchState& batch, std::vector<UncommittedDirect>& uncommitted,
           DirectCompletion record) {
    if (record.uncommitted) {
        uncommitted.push_back(std::move(*record.uncommitted));
        return;
    }
    if (record.committed) {
        ++batch.committed;
        batch.bytes += record.stored_size;
        client.metrics()->record_put_path(record.path, record.stored_size);
    }
    batch.results[record.index] = std::move(record.result);
}

std::optional<std::uint64_t> gathered_size(const std::vector<transport::MemRegion>& regions) {
    std::uint64_t total = 0;
    for (const auto& r : regions) {
        if (r.len > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
        total += r.len;
    }
    return total;
}

// The stored size of regions whose size and fixed-block class are valid for this client; none
// otherwise (without a log line or an answer: stored_size_of gives those).
std::optional<std::uint64_t> valid_stored_size(const KestrumClient& client,
                                               const std::vector<transport::MemRegion>& regions) {
    const auto size = gathered_size(regions);
    if (!size) return std::nullopt;
    try {
        const auto cls = client.fixed_block_class_for(*size);
        return cls ? *cls : *size;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> fingerprint_of(const KestrumClient& client, const PutItem& item, std::uint64_t stored_size,
                                         std::uint64_t sample_bytes) {
    std::vector<transport::cuda::CallerRegion> regions;
    regions.reserve(item.regions.size());
    for (const auto& r : item.regions) regions.emplace_back(r.ptr, r.len);
    try {
        return transport::cuda::sample_caller_regions(regions, stored_size, sample_bytes);
    } catch (const Error& e) {
        KESTRUM_LOG_WARN(kTarget, "fingerprint sampling failed; reuse check disabled for this object",
                         log::field("client_id", client.client_id()), log::field("key", item.key),
                         log::field("err", e));
        return {};
    }
}

// The stored size of the item (its size, or its fixed-block class); none, with the item
// answered by its error, when its regions are invalid for this client.
std::optional<std::uint64_t> stored_size_of(const KestrumClient& client, const PutItem& item, BatchState& batch,
                                            std::size_t i) {
    const auto size = gathered_size(item.regions);
    if (!size) {
        Error e("gather payload size overflow");
        KESTRUM_LOG_WARN(kTarget, "put_raw_gather failed: invalid source layout",
                         log::field("client_id", client.client_id()), log::field("key", item.key),
                         log::field("err", e));
        batch.results[i] = std::move(e);
        return std::nullopt;
    }
    try {
        if (auto cls = client.fixed_block_class_for(*size)) return *cls;
    } catch (const Error& e) {
        KESTRUM_LOG_WARN(kTarget, "put_raw_gather failed: invalid payload for fixed-block mode",
                         log::field("client_id", client.client_id()), log::field("key", item.key),
                         log::field("err", e));
        batch.results[i] = e;
        return std::nullopt;
    }
    return *size;
}

// The record of the item's new object in `placement`, its fingerprint sampled.
model::ObjectMetadata new_object_metadata(const KestrumClient& client, const PutItem& item, std::uint64_t object_id,
                                          std::uint64_t stored_size, const ReservedPlacement& placement,
                                          std::uint64_t now, std::uint64_t sample_bytes) {
    auto metadata = metadata_for_reserved_put(client.client_id(), item.key, object_id, stored_size, placement,
                                              item.config.ttl_ms, now);
    if (sample_bytes != 0) metadata.fingerprint = fingerprint_of(client, item, stored_size, sample_bytes);
    return metadata;
}

// A local write that failed: the item answers its error and the put frees the slot itself.
void local_copy_failed(const KestrumClient& client, BatchState& batch, std::size_t i, const std::string& key,
                       Error e) {
    KESTRUM_LOG_WARN(kTarget, "put_raw_gather: caller copy failed", log::field("client_id", client.client_id()),
                     log::field("key", key), log::field("err", e));
    batch.results[i] = std::move(e);
    batch.local_slots[i].hand_over();
}

// The batch's reservations made ahead on cache nodes, when it has several items and the client
// knows cache nodes. An item whose size cannot be worked out here is never reserved ahead.
std::shared_ptr<RemoteReserveAhead> reserve_ahead(const KestrumClient& client, runtime::Executor ex,
                                                  const std::vector<PutItem>& items) {
    if (items.size() < 2 || client.tiers().remote_dram_peers().empty()) return nullptr;
    std::vector<RemoteReserveAhead::Item> planned;
    planned.reserve(items.size());
    for (const auto& item : items) planned.push_back({item.key, valid_stored_size(client, item.regions).value_or(0)});
    return std::make_shared<RemoteReserveAhead>(std::move(ex), std::move(planned));
}

// The batch's reclaim probes, when it has several items.
std::shared_ptr<ReclaimProbes> reclaim_probes(const std::vector<PutItem>& items) {
    if (items.size() < 2) return nullptr;
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(item.key);
    return std::make_shared<ReclaimProbes>(std::move(keys));
}

// The batch's shared reclaim, when it has several items and no cache nodes to place them on.
std::shared_ptr<BatchReclaim> batch_reclaim(const KestrumClient& client, const std::vector<PutItem>& items,
                                            const std::shared_ptr<RemoteReserveAhead>& ahead) {
    if (items.size() < 2 || ahead || !client.tiers().remote_dram_peers().empty()) return nullptr;
    std::vector<BatchReclaim::Item> planned;
    planned.reserve(items.size());
    for (const auto& item : items) {
        planned.push_back({item.key, valid_stored_size(client, item.regions), item.config.allow_shared_fs});
    }
    return std::make_shared<BatchReclaim>(std::move(planned));
}

// The batch's reclaim on the calling thread for items [first, end) (reclaim_local_dram_batch_here),
// when it has no cache nodes to place on; the slots reserved, their indices the batch's.
// Each item's bytes are copied into its slot as soon as the slot is reserved, while Redis
// still answers for the later items (a copy that cannot be made at once is left to the item's
// turn).
std::vector<ReclaimedHere> reclaim_batch_here(runtime::Runtime& runtime, const ClientPtr& client,
                                              const std::vector<PutItem>& items, std::size_t first, std::size_t end,
                                              std::uint64_t object_id, const runtime::RequestDeadline& deadline,
                                              std::span<bool> access_recorded) {
    if (!client->tiers().remote_dram_peers().empty()) return {};
    std::vector<BatchItemHere> later;
    later.reserve(end - first);
    for (auto k = first; k < end; ++k) {
        later.push_back({&items[k].key, valid_stored_size(*client, items[k].regions), items[k].config.allow_shared_fs});
    }
    const auto& local_dram = client->local_dram();
    const auto copy = [&](std::size_t k, const ReservedPlacement& placement, std::uint64_t id,
                          std::uint64_t stored_size) {
        try {
            return local_dram->write_gathered_now(id, placement.slot, items[first + k].regions, stored_size);
        } catch (...) {
            // The item's turn copies again, and answers a failure there.
            return false;
        }
    };
    return reclaim_local_dram_batch_here(runtime, client, later, object_id, deadline,
                                         access_recorded.subspan(first), copy);
}

// A batch of one item whose object goes to a shared filesystem without any wait, begun by
// put_local_items_here (nothing staged, the key's local object looked for and its cache-only
// copies released), finished on the calling thread: the slot reserved, the file written here
// (write_gathered_here), then the record committed from this thread too, the put waiting only
// for the commit's reply (settle_written_shared_fs_here; a commit that cannot begin here, or any
// outcome but our record, is settled on the runtime as settle_written_direct settles a direct
// item), and the batch answered. None,
// with nothing changed, for any other batch, a spent deadline, or when no write permit is
// free at once; the runtime's put then takes the batch.
std::optional<std::vector<PutResult>> put_single_shared_fs_here(runtime::Runtime& runtime, const ClientPtr& client,
                                                                std::vector<PutItem>& items,
                                                                const runtime::RequestDeadline& deadline,
                                                                PutProgress& progress) {
    if (items.size() != 1 || progress.next != 0 || !progress.staged.empty() || progress.held ||
        progress.key_being_removed || deadline.is_expired()) {
        return std::nullopt;
    }
    auto& item = items.front();
    const auto stored_size = valid_stored_size(*client, item.regions);
    if (!stored_size) return std::nullopt;
    auto fs = shared_fs_placement_here(*client, item.key, *stored_size, item.config.allow_shared_fs);
    if (!fs) return std::nullopt;
    auto permit = fs->write_permit_here();
    if (!permit) return std::nullopt;
    client->policy()->record_local_access(item.key);
    const auto object_id = client->next_object_id();
    auto placement = reserved_shared_fs(client->client_id(), fs,
                                        fs->reserve_now(tier::ReserveRequest{item.key, object_id, *stored_size, 1}));
    auto metadata = new_object_metadata(*client, item, object_id, *stored_size, placement, progress.now,
                                        env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get());
    Result<std::optional<tier::TierCommit>> written(Error("internal: missing write result"));
    try {
        fs->write_gathered_here(object_id, placement.slot, item.regions, *stored_size, std::move(*permit),
                                runtime.home_context().get_executor());
        written = std::optional<tier::TierCommit>(tier::TierCommit::not_committed());
    } catch (...) {
        written = to_error(std::current_exception());
    }
    auto record = settle_written_shared_fs_here(runtime, client, deadline, 0, std::move(placement), std::move(metadata),
                                                std::move(written));
    std::vector<UncommittedDirect> uncommitted;
    apply(*client, progress.batch, uncommitted, std::move(record));
    progress.next = 1;
    return end_put_batch(*client, progress, "put_raw_gather_batch");
}

// The put's body from item progress.next on (a fresh batch when none is given); the direct
// items it starts go to `direct`.
runtime::Task<std::vector<PutResult>> put_gathered_items(ClientPtr client, std::vector<PutItem> items,
                                                         runtime::RequestDeadline deadline,
                                                         std::shared_ptr<DirectItemSet> direct,
                                                         std::optional<PutProgress> progress);

// put_raw_gather_batch_within, going on with a batch begun elsewhere when `progress` is given.
runtime::Task<std::vector<PutResult>> put_within(ClientPtr client, std::vector<PutItem> items,
                                                 runtime::RequestDeadline deadline,
                                                 std::optional<PutProgress> progress);

}  // namespace

model::ObjectMetadata metadata_for_reserved_put(std::string creator_client_id, std::string key,
                                                std::uint64_t object_id, std::uint64_t stored_size,
                                                const ReservedPlacement& placement, std::uint64_t ttl_ms,
                                                std::uint64_t now_ms) {
    model::ObjectMetadata m;
    m.key = std::move(key);
    m.creator_client = std::move(creator_client_id);
    m.location.holder = placement.holder;
    m.location.segment_id = placement.slot.segment_id;
    m.location.storage_ref = placement.slot.storage_ref;
    m.location.offset = placement.slot.offset;
    m.location.size = stored_size;
    m.location.tier = placement.tier;
    m.object_id = object_id;
    m.size = stored_size;
    m.created_at_ms = now_ms;
    m.expire_at_ms = model::expire_at_ms(now_ms, ttl_ms);
    m.version = 1;
    m.layout = model::SliceLayout::for_size(stored_size);
    m.state = model::ObjectState::Visible;
    return m;
}

runtime::Task<std::vector<PutResult>> put_raw_gather_batch(ClientPtr client, std::vector<PutItem> items) {
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(env::KESTRUM_WRITE_TIMEOUT_MS.get());
    auto batch = put_raw_gather_batch_within(std::move(client), std::move(items), deadline);
    co_return co_await std::move(batch);
}

runtime::Task<std::vector<PutResult>> put_raw_gather_batch_within(ClientPtr client, std::vector<PutItem> items,
                                                                  runtime::RequestDeadline deadline) {
    return put_within(std::move(client), std::move(items), std::move(deadline), std::nullopt);
}

std::vector<PutResult> put_raw_gather_batch_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                     std::vector<PutItem> items) {
    if (auto refused = refused_batch<model::PutAck>(*client, items.size(), &runtime)) return std::move(*refused);
    auto deadline = runtime::RequestDeadline::from_timeout_ms(env::KESTRUM_WRITE_TIMEOUT_MS.get());
    if (items.empty()) return {};
    // A client whose publication is behind waits for it on the runtime before it stores more.
    if (runtime::on_runtime_thread() || transport::device_copies_possible() ||
        client->runtime()->publication_queue()->behind()) {
        return runtime.block_on(put_within(std::move(client), std::move(items), std::move(deadline), std::nullopt));
    }
    auto progress = put_local_items_here(runtime, client, items, deadline);
    if (auto one = put_single_shared_fs_here(runtime, client, items, deadline, progress)) return std::move(*one);
    if (progress.next < items.size()) {
        // An item needs I/O or a wait: it and the rest of the batch go on on the runtime, which
        // also finishes what was staged here.
        return runtime.block_on(put_within(std::move(client), std::move(items), std::move(deadline),
                                           std::move(progress)));
    }
    finish_staged_local_puts_here(runtime, client, std::move(progress.staged), &progress.batch);
    // The batch answers once its evictions are settled (their entries and cached records gone).
    if (progress.together) progress.together->wait_settled_here(deadline);
    return end_put_batch(*client, progress, "put_raw_gather_batch");
}

PutProgress put_local_items_here(runtime::Runtime& runtime, const ClientPtr& client,
                                 const std::vector<PutItem>& items, const runtime::RequestDeadline& deadline) {
    const auto n = items.size();
    auto progress = begin_put_batch(*client, n);
    auto& batch = progress.batch;
    const auto sample_bytes = env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get();
    const auto ex = runtime.home_context().get_executor();
    const auto& local_dram = client->local_dram();
    // The slots this thread's batch reclaim reserved for later items, by item; one an item does
    // not take (the loop ended first, or its key found an object) goes back.
    struct SlotAhead {
        std::uint64_t object_id = 0;
        std::optional<ReservedPlacement> placement;
        tier::OwnedLocalSlot guard;
        // Or the record another holder stores under the item's key, which answers it.
        std::optional<model::ObjectMetadata> found;
        // The item's bytes are in the slot already.
        bool copied = false;
    };
    std::vector<std::optional<SlotAhead>> ahead;
    // Per item: whether its access was counted by this thread's batch reclaim (counted once).
    std::unique_ptr<bool[]> counted;
    for (auto& i = progress.next; i < n; ++i) {
        const auto& item = items[i];
        const auto& key = item.key;
        const auto stored_size = valid_stored_size(*client, item.regions);
        // An item an earlier item's reclaim took was looked up there (it had no local object),
        // its copies released and its access recorded; its slot, when it has one, waits for it.
        const bool taken = progress.together && progress.together->taken(i);
        // An item whose slot an earlier item's reclaim on this thread reserved is looked up here
        // all the same: a put of its key may have stored it since.
        auto reclaimed_ahead = i < ahead.size() ? std::exchange(ahead[i], std::nullopt) : std::nullopt;
        if (!taken) {
            // A settling reclaim's victims keep their entries until it ends, though their records
            // are gone: the key of one must not be answered with it. Out of time, the item and
            // the rest go to the runtime's put, which waits for the settlement in its turn.
            if (progress.together && !progress.together->wait_settled_here(deadline)) break;
            // One hold of the table's lock: the key's local object, or else (for an item this
            // thread goes on with) its cache-only copies taken out, which the new object replaces.
            std::vector<local_objects::LocalObjectEntry> copies;
            auto found = local_objects::LocalObjectTable::lookup_for_put_now(client->local_table(), key,
                                                                             stored_size ? &copies : nullptr);
            if (found.existing && !found.removing) {
                batch.results[i] = ack_of(key, *found.existing);
                continue;
            }
            // One whose object a release is removing waits on the runtime for that release to end.
            if (found.removing) {
                progress.key_being_removed = true;
                break;
            }
            // An item the put refuses is answered, with its log line, by the runtime's put.
            if (!stored_size) break;
            // Rare beside a put: their release (which may wait for the backend's worker) runs on the runtime.
            if (!copies.empty()) runtime.block_on(release_cache_only_entries(client, std::move(copies)));
        }
        const auto object_id = taken  ? progress.together->object_id(i)
                               : reclaimed_ahead ? reclaimed_ahead->object_id
                                      : client->next_object_id();
        // Whether the slot came from a reclaim: a copy into it that cannot be made here hands the
        // reservation to the runtime's put instead of freeing it.
        bool full = taken;
        // Whether this thread's batch reclaim copied the item's bytes into its slot already.
        bool copied_ahead = false;
        std::optional<ReservedPlacement> placement;
        if (taken) {
            // The shared reclaim may still be freeing and reserving for the later items: wait for
            // this one's slot. Out of time, the item and the rest go to the runtime's put.
            if (!progress.together->wait_here(i, deadline)) break;
            auto ready = progress.together->take_outcome(i);
            // Left without a slot: the item goes on reclaiming alone on the runtime.
            if (!ready) break;
            if (!ready->reserved() || !std::get<ReservedPlacement>(ready->value).local) {
                progress.held = HeldReservation{i, object_id, std::move(*ready)};
                break;
            }
            placement = std::get<ReservedPlacement>(std::move(ready->value));
        } else if (reclaimed_ahead && reclaimed_ahead->found) {
            batch.results[i] = ack_of(key, *reclaimed_ahead->found);
            continue;
        } else if (reclaimed_ahead) {
            reclaimed_ahead->guard.hand_over();
            placement = std::move(reclaimed_ahead->placement);
            copied_ahead = reclaimed_ahead->copied;
            full = true;
        } else {
            placement =
                reserve_local_dram_here(*client, key, object_id, *stored_size, item.config.allow_shared_fs, &full);
        }
        // Placement needs Redis or another tier: this item is the runtime's.
        if (!placement && !full) break;
        bool access_recorded = counted && counted[i];
        if (!placement && !progress.together && i + 1 < n) {
            if (!counted) counted = std::make_unique<bool[]>(n);
            // The batch's reclaim on this thread first: one Redis exchange for the probes and
            // removals of this item and the later ones, their slots reserved here.
            // Up to the next item whose slot an earlier reclaim here reserved: planned again,
            // it would take victims for room it has.
            ahead.resize(n);
            auto end = i + 1;
            while (end < n && !ahead[end]) ++end;
            auto reclaimed = reclaim_batch_here(runtime, client, items, i, end, object_id, deadline,
                                                std::span<bool>(counted.get(), n));
            access_recorded = counted[i];
            for (auto& got : reclaimed) {
                tier::OwnedLocalSlot guard;
                if (got.placement) guard = tier::OwnedLocalSlot(local_dram, got.placement->slot, got.object_id, ex);
                ahead[i + got.index] = SlotAhead{got.object_id, std::move(got.placement), std::move(guard),
                                                 std::move(got.found), got.copied};
            }
            // This item's own answer, when it has one.
            if (auto mine = std::exchange(ahead[i], std::nullopt)) {
                if (mine->found) {
                    batch.results[i] = ack_of(key, *mine->found);
                    continue;
                }
                mine->guard.hand_over();
                placement = std::move(mine->placement);
                copied_ahead = mine->copied;
            }
        }
        if (!placement) {
            // So is a full arena before the batch's last item when the batch cannot share its
            // reclaim (it has cache nodes to place on): the runtime's put reserves ahead on them.
            if (!progress.together && i + 1 < n) {
                progress.together = batch_reclaim(*client, items, nullptr);
                if (!progress.together) break;
                progress.probes = reclaim_probes(items);
            }
            // Only the reclaim waits on the runtime (for Redis: an item that reclaims alone asks
            // its probe with its victims' removals, in one request). A local slot the reclaim
            // frees is copied into here and the object staged here, its publication left to the
            // client's publisher as for a put with room; a key found stored answers here. When it
            // makes room for the later items too (their probes asked with this item's, their
            // victims' records removed in the same pipeline), their slots wait in
            // progress.together and are copied into here in their turn. Any other answer is the
            // runtime's to give, with the reservation made.
            ReserveOutcome reserved;
            if (!progress.together) {
                // A single object whose reclaim needs no wait but its Redis exchange reclaims on
                // this thread; anything else is the runtime's reclaim.
                std::optional<ReservedPlacement> here;
                if (n == 1) {
                    here = reclaim_local_dram_here(runtime, client, key, object_id, *stored_size,
                                                   item.config.allow_shared_fs, deadline, access_recorded);
                }
                // The publisher gathers the records of a stream of such puts (PublicationQueue).
                if (here) client->runtime()->publication_queue()->gather_next_round();
                reserved = here ? ReserveOutcome{std::move(*here)}
                                : runtime.block_on(reserve_local_dram_with_reclaim(
                                      client, key, object_id, *stored_size, item.config.allow_shared_fs, deadline,
                                      nullptr, nullptr, nullptr, access_recorded));
            } else {
                if (progress.probes) progress.probes->at(i);
                progress.together->at(i);
                reserved = runtime.block_on(reserve_local_dram_with_reclaim(client, key, object_id, *stored_size,
                                                                            item.config.allow_shared_fs, deadline,
                                                                            nullptr, progress.probes,
                                                                            progress.together, access_recorded));
            }
            if (reserved.existing()) {
                batch.results[i] = ack_of(key, std::get<model::ObjectMetadata>(reserved.value));
                continue;
            }
            if (!reserved.reserved() || !std::get<ReservedPlacement>(reserved.value).local) {
                progress.held = HeldReservation{i, object_id, std::move(reserved)};
                break;
            }
            placement = std::get<ReservedPlacement>(std::move(reserved.value));
        }
        tier::OwnedLocalSlot slot(local_dram, placement->slot, object_id, ex);
        bool copied = copied_ahead;
        try {
            if (!copied) copied = local_dram->write_gathered_now(object_id, placement->slot, item.regions, *stored_size);
        } catch (...) {
            // The runtime's put takes the item again and answers a failure with its own text.
        }
        if (!copied && full) {
            // The runtime's put writes into the slot the reclaim freed.
            slot.hand_over();
            progress.held = HeldReservation{i, object_id, ReserveOutcome{std::move(*placement)}};
            break;
        }
        if (!copied) {
            // The range cannot be written without a wait (or the copy failed): it goes back,
            // and the item is the runtime's.
            slot.hand_over();
            runtime.block_on(free_quietly(placement->backend, placement->slot));
            break;
        }
        batch.local_slots[i] = std::move(slot);
        auto metadata = new_object_metadata(*client, item, object_id, *stored_size, *placement, progress.now,
                                            sample_bytes);
        progress.staged.push_back(StagedPut{std::move(metadata), i, record_ttl_ms(item.config.ttl_ms), *stored_size});
    }
    return progress;
}

namespace {

runtime::Task<std::vector<PutResult>> put_within(ClientPtr client, std::vector<PutItem> items,
                                                 runtime::RequestDeadline deadline,
                                                 std::optional<PutProgress> progress) {
    // A batch begun on the caller's thread passed the guard and the backlog's bound there.
    if (!progress) {
        if (auto refused = refused_batch<model::PutAck>(*client, items.size())) co_return std::move(*refused);
        // Only a client whose publication is behind waits (a coroutine of its own).
        std::optional<runtime::Task<bool>> room;
        if (client->runtime()->publication_queue()->behind()) {
            room.emplace(wait_for_publication_room(client, deadline));
        }
        if (room && !co_await std::move(*room)) {
            std::vector<std::string_view> keys;
            keys.reserve(items.size());
            for (const auto& item : items) keys.push_back(item.key);
            co_return publication_behind_batch(*client, keys, "put_raw_gather_batch");
        }
    }
    auto pending = std::make_shared<DirectItemSet>();
    std::exception_ptr ended;
    try {
        auto put = put_gathered_items(std::move(client), std::move(items), std::move(deadline), pending,
                                      std::move(progress));
        co_return co_await std::move(put);
    } catch (...) {
        ended = std::current_exception();
    }
    // A cancelled coroutine's next wait would fail at once: clear the state to wait for the items.
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto stop = DirectItemSet::stop(pending);
    co_await std::move(stop);
    std::rethrow_exception(ended);
}

runtime::Task<std::vector<PutResult>> put_gathered_items(ClientPtr client, std::vector<PutItem> items,
                                                         runtime::RequestDeadline deadline,
                                                         std::shared_ptr<DirectItemSet> direct,
                                                         std::optional<PutProgress> progress) {
    auto& pending = *direct;
    if (items.empty()) co_return std::vector<PutResult>{};
    const auto& id = client->client_id();
    const auto n = items.size();
    if (!progress) progress = begin_put_batch(*client, n);
    auto& batch = progress->batch;
    auto& staged = progress->staged;
    const auto now = progress->now;
    const auto sample_bytes = env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get();
    auto ex = co_await boost::asio::this_coro::executor;

    std::vector<UncommittedDirect> uncommitted;

    auto ahead = reserve_ahead(*client, ex, items);
    auto probes = progress->probes ? std::move(progress->probes) : reclaim_probes(items);
    auto together = progress->together ? std::move(progress->together) : batch_reclaim(*client, items, ahead);
    // The shared-filesystem items, written together once every item is placed: their files go
    // to the blocking pool as one file batch instead of one job each.
    std::shared_ptr<tier::shared_fs::SharedFsBackend> fs;
    std::vector<PendingDirectWrite> fs_items;
    RemoteWriteGroups remote_writes;
    auto held = std::exchange(progress->held, std::nullopt);
    for (std::size_t i = progress->next; i < n; ++i) {
        if (probes) probes->at(i);
        if (together) together->at(i);
        for (auto& record : pending.harvest()) apply(*client, batch, uncommitted, std::move(record));
        auto& item = items[i];
        const auto& key = item.key;
        if (ahead) {
            auto next = ahead->at(i);
            co_await std::move(next);
        }

        // An item reserved on the caller's thread was looked up there, and its copies released;
        // so was one an earlier item's reclaim took.
        std::optional<HeldReservation> mine;
        if (held && held->index == i) mine = std::exchange(held, std::nullopt);
        const bool taken = together && together->taken(i);
        if (!mine && !taken) {
            // A settling reclaim's victims keep their entries until it ends, though their records
            // are gone: the key of one must not be answered with it.
            if (together) {
                auto settled = BatchReclaim::settled(together);
                co_await std::move(settled);
            }
            // An object a release is removing is not the key's answer: the lookup waits for the
            // release to end.
            auto lookup = lookup_local_object_for_put(client, key, deadline);
            auto found = co_await std::move(lookup);
            if (!found) {
                const auto& e = found.error();
                KESTRUM_LOG_WARN(kTarget, "put_raw_gather failed: reserve", log::field("client_id", id),
                                 log::field("key", key), log::field("err", e));
                batch.results[i] = Error(fmt::format("failed to make space for key {}: {}", key, e.message()));
                continue;
            }
            if (*found) {
                batch.results[i] = ack_of(key, **found);
                continue;
            }
        }
        const auto sized = stored_size_of(*client, item, batch, i);
        if (!sized) continue;
        const auto stored_size = *sized;
        if (!mine && !taken) {
            auto drop_copies = release_cache_only_for_key(client, key);
            co_await std::move(drop_copies);
        }
        const auto object_id = mine    ? mine->object_id
                               : taken ? together->object_id(i)
                                       : client->next_object_id();

        if (taken) {
            auto settled = BatchReclaim::settled(together);
            co_await std::move(settled);
        }
        ReserveOutcome reserved;
        auto ready = taken ? together->take_outcome(i) : std::nullopt;
        if (mine) {
            reserved = std::move(mine->outcome);
        } else if (ready) {
            reserved = std::move(*ready);
        } else {
            auto reserve = reserve_local_dram_with_reclaim(client, key, object_id, stored_size,
                                                           item.config.allow_shared_fs, deadline, ahead, probes,
                                                           together);
            reserved = co_await std::move(reserve);
        }
        if (reserved.existing()) {
            batch.results[i] = ack_of(key, std::get<model::ObjectMetadata>(reserved.value));
            continue;
        }
        if (reserved.no_space()) {
            KESTRUM_LOG_WARN(kTarget, "put_raw_gather failed: local segment full",
                             log::field("client_id", id), log::field("key", key),
                             log::field("bytes", stored_size));
            batch.results[i] = Error(fmt::format("local segment full for key {}", key));
            continue;
        }
        if (reserved.failed()) {
            const auto& e = std::get<Error>(reserved.value);
            KESTRUM_LOG_WARN(kTarget, "put_raw_gather failed: reserve", log::field("client_id", id),
                             log::field("key", key), log::field("bytes", stored_size), log::field("err", e));
            batch.results[i] = Error(fmt::format("failed to make space for key {}: {}", key, e.message()));
            continue;
        }
        auto placement = std::get<ReservedPlacement>(std::move(reserved.value));
        if (placement.local) {
            batch.local_slots[i] = tier::OwnedLocalSlot(client->local_dram(), placement.slot, object_id, ex);
        }
        auto metadata = new_object_metadata(*client, item, object_id, stored_size, placement, now, sample_bytes);
        const auto redis_ttl = record_ttl_ms(item.config.ttl_ms);

        if (!placement.local && placement.backend->tier_class() == tier::TierClass::SharedFs && n > 1) {
            auto batched = std::dynamic_pointer_cast<tier::shared_fs::SharedFsBackend>(placement.backend);
            if (batched && batched->does_file_batches() && (!fs || fs == batched)) {
                fs = std::move(batched);
                fs_items.push_back(PendingDirectWrite{i, std::move(item.regions), std::move(placement),
                                                      std::move(metadata), stored_size, redis_ttl});
                continue;
            }
        }
        if (!placement.local) {
            if (auto node = std::dynamic_pointer_cast<tier::RemoteDramBackend>(placement.backend)) {
                remote_writes.add(client, deadline, ex, pending, std::move(node),
                                  PendingDirectWrite{i, std::move(item.regions), std::move(placement),
                                                     std::move(metadata), stored_size, redis_ttl});
                continue;
            }
            pending.start(ex, write_and_commit_direct_pending(client, deadline, i, std::move(item.regions),
                                                              std::move(placement), std::move(metadata), stored_size,
                                                              redis_ttl, true));
            continue;
        }
        auto write = result_of(placement.backend->write_gathered_for_put(object_id, placement.slot, item.regions,
                                                                         stored_size, metadata.clone(), redis_ttl));
        auto written = co_await std::move(write);
        if (!written) {
            local_copy_failed(*client, batch, i, key, written.error());
            auto free = free_quietly(placement.backend, placement.slot);
            co_await std::move(free);
            continue;
        }
        switch (written->kind) {
        case tier::TierCommit::Kind::NotCommitted:
            staged.push_back(StagedPut{std::move(metadata), i, redis_ttl, stored_size});
            break;
        case tier::TierCommit::Kind::Applied: {
            batch.results[i] = ack_of(key, metadata);
            {
                auto& cache = *client->metadata_cache();
                auto guard = co_await cache.mu.lock();
                cache.value.objects.insert(key, metadata.clone());
            }
            ++batch.committed;
            batch.bytes += stored_size;
            client->metrics()->record_put_path(placement.path_label(), stored_size);
            break;
        }
        case tier::TierCommit::Kind::Stale:
            batch.results[i] = model::PutAck{key, written->current_object_id, 1};
            break;
        }
    }

    if (fs_items.size() == 1) {
        auto& item = fs_items.front();
        pending.start(ex, write_and_commit_direct_pending(client, deadline, item.index, std::move(item.regions),
                                                          std::move(item.placement), std::move(item.metadata),
                                                          item.stored_size, item.redis_ttl_ms, true));
    } else if (!fs_items.empty()) {
        pending.start_many(ex, write_shared_fs_direct_batch(client, fs, std::move(fs_items)));
    }
    remote_writes.start_all(client, deadline, ex, pending);
    if (ahead) {
        auto give_back = RemoteReserveAhead::give_back(ahead);
        co_await std::move(give_back);
    }
    for (auto& record : pending.harvest()) apply(*client, batch, uncommitted, std::move(record));
    auto drain = pending.drain();
    for (auto& record : co_await std::move(drain)) apply(*client, batch, uncommitted, std::move(record));
    if (!uncommitted.empty()) {
        // The direct items' records, committed together now that every item is written.
        std::vector<DirectCompletion> where(uncommitted.size());
        for (std::size_t j = 0; j < uncommitted.size(); ++j) {
            where[j].index = uncommitted[j].index;
            where[j].path = uncommitted[j].path;
            where[j].stored_size = uncommitted[j].metadata.size;
        }
        auto commit = finish_direct_tier_puts(client, std::move(uncommitted), deadline);
        auto commits = co_await std::move(commit);
        for (std::size_t j = 0; j < commits.size(); ++j) {
            auto& record = where[j];
            record.committed = commits[j].committed;
            record.result = std::move(commits[j].result);
            apply(*client, batch, uncommitted, std::move(record));
        }
    }

    auto finish = finish_staged_local_puts(client, std::move(staged), &batch);
    co_await std::move(finish);
    if (together) {
        auto settled = BatchReclaim::settled(together);
        co_await std::move(settled);
    }

    co_return end_put_batch(*client, *progress, "put_raw_gather_batch");
}

}  // namespace

}  // namespace kestrum::client
