#include "kestrum/client/lifecycle/restore.hpp"

#include <mutex>
#include <optional>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/pause_seam.hpp"

namespace kestrum::client::lifecycle {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";

runtime::PauseSeam<bool>& pass_seam() {
    static runtime::PauseSeam<bool> seam;
    return seam;
}

runtime::Task<void> pass_pause(bool starting) { return pass_seam().pass(starting); }

}  // namespace

void set_restore_pass_pause(std::function<runtime::Task<void>(bool starting)> pause) {
    pass_seam().set(std::move(pause));
}

runtime::Task<bool> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<local_objects::LocalObjectTable> table) {
    using local_objects::LocalObjectTable;
    auto snapshot = co_await LocalObjectTable::held_metadata_snapshot(table);
    co_await pass_pause(true);
    std::uint64_t restored = 0;
    std::uint64_t failed = 0;
    // The first failure of the pass, for its WARN line: the key and the error.
    std::optional<std::pair<std::string, Error>> first_failure;
    for (auto& metadata : snapshot) {
        if (model::now_ms() >= metadata.expire_at_ms) continue;  // an expired object is never re-published
        const auto object_id = metadata.object_id;
        const auto ttl_ms = ttl_with_grace(metadata);
        auto key = metadata.key;
        auto insert = result_of(store->restore_object_if_missing(std::move(metadata), ttl_ms));
        auto outcome = co_await std::move(insert);
        if (!outcome) {
            ++failed;
            if (!first_failure) first_failure.emplace(std::move(key), outcome.error());
            continue;
        }
        if (outcome->is_applied()) {
            // Held and not leaving: any release that takes the object from now on sees it
            // published and removes this record before it frees the slot.
            if (!co_await LocalObjectTable::mark_published(table, object_id)) {
                // Released or being released (removed, evicted, demoted, freed by its writer)
                // since the snapshot: its own removal of the record may have run before this
                // insert, so take the record back out while it still names this object. Best
                // effort: should the removal fail, the record names bytes this node no longer
                // holds, and reads of it fail until it expires.
                auto withdraw = result_of(store->remove_object(key, object_id));
                co_await std::move(withdraw);
                continue;
            }
            ++restored;
        } else if (outcome->current_object_id == object_id) {
            // The record already names this object (a publication whose answer was lost): a
            // pending entry left behind would be released under pressure without its record.
            co_await LocalObjectTable::mark_published(table, object_id);
        }
    }
    co_await pass_pause(false);
    if (first_failure) {
        KESTRUM_LOG_WARN(kTarget, "failed to restore local object metadata",
                         log::field("client_id", client_id), log::field("failed", failed),
                         log::field("key", first_failure->first), log::field("err", first_failure->second));
    }
    if (restored > 0) {
        KESTRUM_LOG_INFO(kTarget, "restored local object metadata after Redis recovery",
                         log::field("client_id", client_id), log::field("restored", restored));
    }
    co_return failed == 0;
}

}  // namespace kestrum::client::lifecycle
