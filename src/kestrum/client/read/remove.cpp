#include "kestrum/client/read/remove.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <optional>
#include <variant>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/run_to_end.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::meta";

using local_objects::LocalObjectTable;

// The key's cached record goes, and no operation that started before this caches one of it
// again (a demotion or a lookup that read the record before its deletion).
runtime::Task<void> forget_cached(ClientPtr client, std::string key, bool mark_missing) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    cache.value.removals.bump(key);
    cache.value.objects.remove(key);
    if (mark_missing) cache.value.missing.insert(std::move(key));
}

// Marks the local object a record names leaving and removing, before the record is removed,
// so that a restore pass cannot put the record back for a slot this remove is about to free,
// and a put of the key is not answered with it meanwhile. One a demotion has taken is marked
// removing and claimed. Either is undone by put_back when the removal fails.
runtime::Task<LocalObjectTable::Removal> begin_local_release(ClientPtr client, std::uint64_t object_id,
                                                            bool names_local_dram) {
    if (!names_local_dram) co_return LocalObjectTable::Removal::None;
    auto begin = LocalObjectTable::begin_removal(client->local_table(), object_id);
    co_return co_await std::move(begin);
}

runtime::Task<void> put_back(ClientPtr client, std::uint64_t object_id, LocalObjectTable::Removal began) {
    if (began == LocalObjectTable::Removal::Marked) {
        auto back = LocalObjectTable::reattach_lru_tail(client->local_table(), object_id);
        co_await std::move(back);
    } else if (began == LocalObjectTable::Removal::Claimed) {
        auto end = LocalObjectTable::end_removal_claim(client->local_table(), object_id);
        co_await std::move(end);
    }
}

runtime::PauseSeam<std::string>& unpublished_seam() {
    static runtime::PauseSeam<std::string> seam;
    return seam;
}

// A key Redis did not hold when asked: release an unpublished local object of it, if there is
// one. True when one was released, false when there was none. A local object the table holds
// as published is left alone and returned: its record may have been inserted since Redis was
// asked, and it goes as a published key's object instead (released here, it would leave that
// record naming a freed slot).
runtime::Task<std::variant<bool, model::ObjectMetadata>> release_unpublished(ClientPtr client, std::string key) {
    auto lookup = lookup_local_object(client, key);
    auto local = co_await std::move(lookup);
    // Its publication or a restore pass may insert its record meanwhile: marked leaving, the
    // object is one either withdraws its insert for.
    if (local && names_local_dram(*client, *local)) {
        auto begin = LocalObjectTable::begin_unpublished_release(client->local_table(), local->object_id);
        const auto started = co_await std::move(begin);
        if (started == LocalObjectTable::UnpublishedRelease::Published) co_return std::move(*local);
    }
    // Forgotten before the object goes, as a recorded object's remove does.
    auto forget = forget_cached(client, key, false);
    co_await std::move(forget);
    if (local) {
        auto pause = local_release_pause(local->object_id);
        co_await std::move(pause);
        auto release = release_owned_object(client, std::move(*local));
        co_await std::move(release);
        auto release_copies = release_cache_only_for_key(client, key);
        co_await std::move(release_copies);
    }
    KESTRUM_LOG_DEBUG(kTarget, local ? "remove: unpublished local key" : "remove: key absent",
                      log::field("client_id", client->client_id()), log::field("key", key));
    co_return local.has_value();
}

// The release runs to its end even when the remove is cancelled meanwhile: cut short after its
// mark, the object would stay marked for good, and every later put of its key would wait for it
// until its deadline.
runtime::Task<std::variant<bool, model::ObjectMetadata>> remove_unpublished(ClientPtr client, std::string key) {
    auto seam = unpublished_seam().pass(key);
    co_await std::move(seam);
    auto release = runtime::run_to_end(release_unpublished(std::move(client), std::move(key)));
    co_return co_await std::move(release);
}

// The removal of the record of `record`'s object and the release of what this client holds of
// it, from the mark on its local object to the mark's settlement (the object released, or put
// back when the record stays).
runtime::Task<void> remove_recorded(ClientPtr client, std::string key, model::ObjectMetadata record,
                                    bool held_unrecorded, runtime::RequestDeadline deadline) {
    const auto object_id = record.object_id;
    auto begin = begin_local_release(client, object_id, names_local_dram(*client, record));
    const auto began = co_await std::move(begin);
    const bool marked = began == LocalObjectTable::Removal::Marked;
    auto remove = result_of(deadline.run("redis remove_object", client->metadata()->remove_object(key, object_id)));
    auto removed = co_await std::move(remove);
    // Still no record of it (another client removed it, or an earlier remove's answer was lost):
    // marked leaving by this call, it is named by none and goes like an unpublished object. One
    // another release marked first is that release's to free.
    const bool unrecorded =
        held_unrecorded && marked && removed && !removed->is_applied() && removed->current_object_id == 0;
    if (!unrecorded && (!removed || !removed->is_applied())) {
        // The object stays (the record names it, or may): it is ours to hold again, or the
        // demotion's that had it.
        auto back = put_back(client, object_id, began);
        co_await std::move(back);
        if (!removed) throw removed.error();
    }
    const auto& outcome = *removed;
    if (!outcome.is_applied() && !unrecorded) {
        client->metrics()->remove_failed_total.inc();
        KESTRUM_LOG_WARN(kTarget, "remove conflict", log::field("client_id", client->client_id()),
                         log::field("key", key), log::field("redis_object_id", outcome.current_object_id));
        throw make_error("remove conflict for key {}: redis has object {}", key, outcome.current_object_id);
    }

    // The key is forgotten as missing before the object goes: a put of the key waits for the
    // release, so its record cached after that is not wiped by this remove.
    auto forget = forget_cached(client, key, true);
    co_await std::move(forget);
    auto pause = local_release_pause(object_id);
    co_await std::move(pause);
    auto release = release_owned_object(client, std::move(record));
    co_await std::move(release);
    auto release_copies = release_cache_only_for_key(client, std::move(key));
    co_await std::move(release_copies);
}

runtime::Task<bool> remove_inner(ClientPtr client, std::string key, std::chrono::steady_clock::time_point start,
                                 runtime::RequestDeadline deadline) {
    auto get = deadline.run("redis get_object", client->metadata()->get_object(key));
    auto record = co_await std::move(get);
    // Whether the object is this node's own published one that Redis had no record of when asked.
    bool held_unrecorded = false;
    if (!record) {
        auto unpublished = remove_unpublished(client, key);
        auto local = co_await std::move(unpublished);
        if (const bool* released = std::get_if<bool>(&local)) co_return *released;
        record = std::get<model::ObjectMetadata>(std::move(local));
        held_unrecorded = true;
    }

    // Run to its end even when the remove is cancelled meanwhile: cut short after the mark (in
    // its wait for Redis, say), the object would stay marked for good, and every later put of
    // the key would wait for it until its deadline. Its waits are bounded by the deadline.
    auto settle = runtime::run_to_end(remove_recorded(client, key, std::move(*record), held_unrecorded, deadline));
    co_await std::move(settle);
    // The access record is best effort: its failure, time-out or a spent budget is dropped.
    auto access = failure_of(deadline.run("redis remove_object_access", client->metadata()->remove_object_access(key)));
    co_await std::move(access);
    client->metrics()->remove_total.inc();
    KESTRUM_LOG_INFO(kTarget, "remove", log::field("client_id", client->client_id()), log::field("key", key),
                     log::field("elapsed_us", elapsed_us_since(start)));
    co_return true;
}

}  // namespace

void set_remove_unpublished_pause(std::function<runtime::Task<void>(std::string key)> pause) {
    unpublished_seam().set(std::move(pause));
}

runtime::Task<bool> remove(ClientPtr client, std::string key) {
    refuse_entry(*client);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(env::KESTRUM_REMOVE_TIMEOUT_MS.get());
    auto inner = result_of(remove_inner(client, std::move(key), start, deadline));
    auto result = co_await std::move(inner);
    client->metrics()->record_remove(elapsed_us_since(start));
    if (!result) throw result.error();
    co_return *result;
}

}  // namespace kestrum::client
