/*
 * Keeps the slot ledger, the local object table, the metadata record and the arena range of a
 * hosted object in step. A commit goes through confirm_hosted, which confirms the slot, enters the
 * object in the table and then asks the ledger again whether it still holds the slot. A failed
 * commit goes through cleanup_remote_slot, which takes the slot from the ledger, drops the table
 * entry and releases the range last. Touches of the store reach the ledger and the table through
 * detached tasks.
 */
#include "kestrum/tier/cache_node/hosted.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::tier::cache_node {

namespace asio = boost::asio;
using local_objects::LocalObjectTable;

namespace {
constexpr std::string_view kTarget = "kestrum::tier::cache_node";
}  // namespace

EvictionContext RemoteDramRpcState::eviction_context() const {
    return EvictionContext{std::make_shared<RedisLedgerMetadataStore>(metadata), local_table, local_backend,
                           shared_fs};
}

runtime::Task<void> track_remote_hosted(RemoteDramRpcState state, model::ObjectMetadata metadata) {
    // Copied first, because the metadata is moved into the table and the policy needs the key
    // afterwards.
    std::string key = metadata.key;
    const bool created = co_await LocalObjectTable::track(state.local_table, std::move(metadata),
                                                          local_objects::LocalObjectState::Hosted);
    // The gauge rises only for a new entry. Replacing an entry of the same id leaves it alone, so
    // that it matches the single decrement made when the entry is removed.
    if (created) state.metrics->local_objects_current.inc();
    state.policy->record_local_access(key);
}

runtime::Task<void> untrack_remote_hosted(RemoteDramRpcState state, std::uint64_t object_id) {
    auto removed = co_await LocalObjectTable::remove(state.local_table, object_id);
    if (removed) state.metrics->local_objects_current.dec();
}

runtime::Task<bool> remove_record_if_current(RemoteDramRpcState state, std::string key, std::uint64_t object_id) {
    if (!state.metadata) co_return true;
    std::optional<Error> failure;
    try {
        co_await state.metadata->remove_object(key, object_id);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "remote-dram RPC record removal failed", log::field("object_id", object_id),
                         log::field("key", key), log::field("err", *failure));
    }
    co_return !failure;
}

runtime::Task<void> untrack_hosted_and_record(RemoteDramRpcState state, std::uint64_t object_id) {
    auto removed = co_await LocalObjectTable::remove(state.local_table, object_id);
    // Without an entry there is no key to look the record up by, and the gauge must not fall twice
    // for one object.
    if (!removed) co_return;
    state.metrics->local_objects_current.dec();
    (void)co_await remove_record_if_current(std::move(state), removed->key, object_id);
}

runtime::Task<void> cleanup_remote_slot(RemoteDramRpcState state, Slot slot, std::uint64_t object_id,
                                        std::chrono::milliseconds quarantine) {
    const SlotKey key{slot.offset, slot.size, slot.segment_id.segment_index};
    // The take decides who owns the cleanup: once the ledger has let go of the slot, no later take
    // finds this object hosted there.
    auto taken = co_await RemoteSlotLedger::take_hosted_if(state.ledger, key, object_id);
    if (taken.kind == TakenSlot::Kind::Pending) {
        // A reservation: its writer's FREE or RELEASE, or the reaper, gives it back.
        if (taken.reservation) co_await RemoteSlotLedger::restore_pending(state.ledger, key, std::move(*taken.reservation));
        co_return;
    }
    // The entry goes before the bytes, so the table no longer lists the object by the time its
    // range can be handed out again.
    co_await untrack_remote_hosted(state, object_id);
    try {
        co_await LocalDramBackend::release_bound_object(state.local_backend, object_id, std::move(slot), quarantine);
    } catch (const Error&) {
        // The reply does not depend on the release.
    }
}

runtime::Task<void> withdraw_unheld_record(RemoteDramRpcState state, SlotKey slot, std::string key,
                                           std::uint64_t object_id) {
    std::optional<Error> failure;
    if (state.metadata) {
        try {
            co_await state.metadata->remove_object(key, object_id);
        } catch (const Error& e) {
            failure = e;
        }
    }
    // record_removed is true when there is a store and the call threw nothing; the outcome the
    // call returns is not looked at, so a record naming another object logs true as well.
    KESTRUM_LOG_WARN(kTarget, "remote-dram RPC commit names a slot the node no longer holds",
                     log::field("object_id", object_id), log::field("key", key),
                     log::field("offset", slot.offset), log::field("size", slot.size),
                     log::field("record_removed", !failure && state.metadata));
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "remote-dram RPC record removal failed", log::field("object_id", object_id),
                         log::field("key", key), log::field("err", *failure));
    }
}

runtime::Task<bool> confirm_hosted(RemoteDramRpcState state, SlotKey slot, model::ObjectMetadata metadata) {
    // Read before the metadata is moved into the table, since the second ledger check still needs
    // the id.
    const auto object_id = metadata.object_id;
    if (!co_await RemoteSlotLedger::confirm_committed(state.ledger, slot, object_id)) {
        co_await withdraw_unheld_record(state, slot, metadata.key, object_id);
        co_return false;
    }
    co_await track_remote_hosted(state, std::move(metadata));
    // Confirmed, the slot may be evicted at once: an eviction that took it before the entry
    // above existed had nothing to remove from the table, so the entry goes here, and with it
    // any record a restore pass put back while the entry stood.
    if (!co_await RemoteSlotLedger::holds(state.ledger, slot, object_id)) {
        co_await untrack_hosted_and_record(state, object_id);
    }
    // Also true when the slot was evicted in between: the commit itself had been confirmed, and
    // the eviction came after it.
    co_return true;
}

// The ledger is read first and the arena afterwards, so the two sets of gauges may differ by
// whatever changed in between.
runtime::Task<void> update_remote_dram_gauges(RemoteDramRpcState state) {
    auto stats = co_await RemoteSlotLedger::stats(state.ledger);
    state.metrics->set_remote_dram_ledger(stats);
    state.metrics->set_remote_dram_arena(state.local_backend->capacity_total(),
                                         state.local_backend->allocated_now());
}

namespace {

runtime::Task<void> local_table_touch(std::shared_ptr<LocalObjectTable> table,
                                      std::shared_ptr<const PlacementPolicy> policy, std::uint64_t object_id) {
    auto key = co_await LocalObjectTable::touch(std::move(table), object_id);
    // An object without a table entry yields no key, and its touch then leaves the policy
    // unchanged.
    if (key) policy->record_local_access(*key);
}

}  // namespace

void register_touch_hooks(RemoteDramRpcState state, runtime::Executor executor,
                          std::shared_ptr<const std::atomic<bool>> stopped) {
    auto ledger = state.ledger;
    state.local_store.add_touch_hook([ledger, executor, stopped](std::uint64_t object_id) {
        // Checked when the touch arrives, not when the task runs: a task spawned just before the
        // flag was set still finishes.
        if (stopped->load(std::memory_order_acquire)) return;
        // The hook does not wait for the task, and detached discards any exception it ends with,
        // so a failed update never reaches the code that touched the object.
        asio::co_spawn(runtime::this_thread_or_fresh(executor), RemoteSlotLedger::record_touch(ledger, object_id),
                       asio::detached);
    });
    // The hooks live in the store: they hold no handle on it, or the arena would never be freed.
    auto table = state.local_table;
    // Table and policy are captured as shared pointers, and each spawned task gets its own copies,
    // so both outlive the touch that started it.
    auto policy = state.policy;
    state.local_store.add_touch_hook([table, policy, executor, stopped](std::uint64_t object_id) {
        if (stopped->load(std::memory_order_acquire)) return;
        asio::co_spawn(runtime::this_thread_or_fresh(executor), local_table_touch(table, policy, object_id),
                       asio::detached);
    });
}

}  // namespace kestrum::tier::cache_node
