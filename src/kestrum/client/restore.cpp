/*
 * Walks a snapshot of the local object table and offers the unexpired entries to the metadata
 * store one at a time, as inserts that apply where the key has no record. The store's answer
 * decides whether the table entry is then marked published.
 */
#include "kestrum/client/restore.hpp"

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"

namespace kestrum::client::lifecycle {

namespace {
constexpr std::string_view kTarget = "kestrum::client::lifecycle";
}

runtime::Task<void> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<local_objects::LocalObjectTable> table) {
    using local_objects::LocalObjectTable;
    auto snapshot = co_await LocalObjectTable::local_metadata_snapshot(table);
    std::uint64_t restored = 0;
    for (auto& metadata : snapshot) {
        // The clock is read again for each entry because the inserts before it take time. An entry
        // whose expire_at_ms equals the current time already counts as expired.
        if (model::now_ms() >= metadata.expire_at_ms) continue;  // an expired object is never re-published
        const auto object_id = metadata.object_id;
        const auto ttl_ms = ttl_with_grace(metadata);
        auto insert = result_of(store->restore_object_if_missing(metadata, ttl_ms));
        const auto outcome = co_await std::move(insert);
        if (!outcome) {
            log::warn(kTarget, "failed to restore local object metadata",
                      {log::field("client_id", client_id), log::field("key", metadata.key),
                       log::field("err", outcome.error())});
            // Entries restored before the error stay marked, but the closing log line with their
            // count is skipped.
            co_return;
        }
        // A record that names a different object matches neither branch: the local entry is then
        // left unmarked.
        if (outcome->is_applied()) {
            co_await LocalObjectTable::mark_published(table, object_id);
            // Counts applied inserts alone: two of them plus one record already in place log
            // restored as 2.
            ++restored;
        } else if (outcome->current_object_id == object_id) {
            // The record already names this object (a publication whose answer was lost): a
            // pending entry left behind would be released under pressure without its record.
            co_await LocalObjectTable::mark_published(table, object_id);
        }
    }
    if (restored > 0) {
        log::info(kTarget, "restored local object metadata after Redis recovery",
                  {log::field("client_id", client_id), log::field("restored", restored)});
    }
}

}  // namespace kestrum::client::lifecycle
