#include "kestrum/client/lifecycle/restore.hpp"

#include <algorithm>
#include <optional>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/pause_seam.hpp"

namespace kestrum::client::lifecycle {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";

using local_objects::LocalObjectTable;

runtime::PauseSeam<bool>& pass_seam() {
    static runtime::PauseSeam<bool> seam;
    return seam;
}

runtime::Task<void> pass_pause(bool starting) { return pass_seam().pass(starting); }

runtime::PauseSeam<>& round_seam() {
    static runtime::PauseSeam<> seam;
    return seam;
}

// What a pass or one of its rounds did.
struct Tally {
    std::uint64_t restored = 0;
    std::vector<std::uint64_t> failed;  // the objects whose insert failed
    // The first failure, for the pass's WARN line: the key and the error.
    std::optional<std::pair<std::string, Error>> first_failure;
    bool exchange_failed = false;  // Redis did not answer the round's inserts

    void fail(std::uint64_t object_id, const std::string& key, const Error& e) {
        failed.push_back(object_id);
        if (!first_failure) first_failure.emplace(key, e);
    }
};

// One round: the records inserted if absent in one pipelined exchange, the round's objects
// settled in the table in one hold of its lock, and the inserts of objects a release has taken
// meanwhile withdrawn.
runtime::Task<Tally> restore_round(std::shared_ptr<metadata::RedisMetadataStore> store,
                                   std::shared_ptr<LocalObjectTable> table, std::vector<model::ObjectMetadata> round) {
    Tally tally;
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.reserve(round.size());
    for (const auto& m : round) items.emplace_back(m, ttl_with_grace(m));
    auto insert = result_of(store->restore_objects_if_missing(std::move(items)));
    auto outcomes = co_await std::move(insert);
    if (!outcomes) {
        for (const auto& m : round) tally.fail(m.object_id, m.key, outcomes.error());
        tally.exchange_failed = true;
        co_return tally;
    }
    auto pause = round_seam().pass();
    co_await std::move(pause);
    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < round.size() && i < outcomes->size(); ++i) {
        const auto& outcome = (*outcomes)[i];
        if (!outcome.ok()) {
            tally.fail(round[i].object_id, round[i].key, outcome.error());
        } else if (outcome->is_applied()) {
            applied.push_back(i);
        } else if (outcome->current_object_id == round[i].object_id) {
            // The record already names this object (a publication whose answer was lost): a
            // pending entry left behind would be released under pressure without its record.
            auto mark = LocalObjectTable::mark_published(table, round[i].object_id);
            co_await std::move(mark);
        }
    }
    if (applied.empty()) co_return tally;
    std::vector<std::uint64_t> handles;
    handles.reserve(applied.size());
    for (const auto i : applied) handles.push_back(round[i].object_id);
    // Held and not leaving: any release that takes the object from now on sees it published and
    // removes the record before it frees the slot.
    auto settle = LocalObjectTable::settle_restored(table, handles);
    const auto settled = co_await std::move(settle);
    std::vector<model::ObjectMetadata> withdrawn;
    std::vector<std::uint64_t> ending;
    for (std::size_t j = 0; j < applied.size(); ++j) {
        if (settled[j] == LocalObjectTable::Restored::Published) {
            ++tally.restored;
            continue;
        }
        // Released or being released (removed, evicted, demoted, freed by its writer) since the
        // snapshot: its own removal of the record may have run before this insert, so take the
        // record back out while it is still the one inserted here (a demotion's rewrite of the
        // same object stays). Best effort: should the removal fail, the record names bytes this
        // node may no longer hold, and reads of it fail until it expires.
        withdrawn.push_back(std::move(round[applied[j]]));
        if (settled[j] == LocalObjectTable::Restored::Withdraw) ending.push_back(handles[j]);
    }
    if (withdrawn.empty()) co_return tally;
    auto withdraw = result_of(store->withdraw_objects(std::move(withdrawn)));
    co_await std::move(withdraw);
    // An object its release put back meanwhile, or puts back later, gets its record again.
    if (!ending.empty()) {
        auto end = LocalObjectTable::end_withdrawals(table, std::move(ending));
        co_await std::move(end);
    }
    co_return tally;
}

// Inserts `records` in rounds of at most kRestoreRoundRecords (and at most the publisher's next
// round, with `pace`), between the pass seams.
runtime::Task<Tally> restore_records(std::string client_id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                     std::shared_ptr<LocalObjectTable> table, std::vector<model::ObjectMetadata> records,
                                     std::shared_ptr<PublicationQueue> pace) {
    co_await pass_pause(true);
    Tally tally;
    std::vector<model::ObjectMetadata> round;
    for (std::size_t i = 0; i < records.size();) {
        round.clear();
        const auto round_records =
            pace ? std::clamp<std::size_t>(pace->next_round_records(), 1, kRestoreRoundRecords) : kRestoreRoundRecords;
        // The clock is read per round: a long backlog does not re-publish what expired meanwhile.
        const auto now = model::now_ms();
        for (; i < records.size() && round.size() < round_records; ++i) {
            if (now >= records[i].expire_at_ms) continue;  // an expired object is never re-published
            round.push_back(std::move(records[i]));
        }
        if (round.empty()) continue;
        const auto began = std::chrono::steady_clock::now();
        auto run_round = restore_round(store, table, std::move(round));
        auto done = co_await std::move(run_round);
        if (pace) pace->note_round(std::chrono::steady_clock::now() - began, done.exchange_failed);
        round = {};
        tally.restored += done.restored;
        tally.failed.insert(tally.failed.end(), done.failed.begin(), done.failed.end());
        if (!tally.first_failure && done.first_failure) tally.first_failure = std::move(done.first_failure);
    }
    co_await pass_pause(false);
    if (tally.first_failure) {
        KESTRUM_LOG_WARN(kTarget, "failed to restore local object metadata", log::field("client_id", client_id),
                         log::field("failed", tally.failed.size()), log::field("key", tally.first_failure->first),
                         log::field("err", tally.first_failure->second));
    }
    if (tally.restored > 0) {
        KESTRUM_LOG_INFO(kTarget, "restored local object metadata after Redis recovery",
                         log::field("client_id", client_id), log::field("restored", tally.restored));
    }
    co_return tally;
}

}  // namespace

void set_restore_pass_pause(std::function<runtime::Task<void>(bool starting)> pause) {
    pass_seam().set(std::move(pause));
}

void set_restore_round_pause(std::function<runtime::Task<void>()> pause) { round_seam().set(std::move(pause)); }

runtime::Task<bool> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<LocalObjectTable> table,
                                                      std::shared_ptr<PublicationQueue> pace) {
    auto snapshot = co_await LocalObjectTable::held_metadata_snapshot(table);
    auto pass = restore_records(std::move(client_id), std::move(store), std::move(table), std::move(snapshot),
                                std::move(pace));
    const auto tally = co_await std::move(pass);
    co_return tally.failed.empty();
}

runtime::Task<bool> restore_republish_due(std::string client_id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                          std::shared_ptr<LocalObjectTable> table,
                                          std::shared_ptr<PublicationQueue> pace) {
    auto due = co_await LocalObjectTable::take_republish_due(table);
    if (due.empty()) co_return true;
    auto pass = restore_records(std::move(client_id), std::move(store), table, std::move(due), std::move(pace));
    auto tally = co_await std::move(pass);
    if (tally.failed.empty()) co_return true;
    // Still due: the next pass tries them again.
    auto again = LocalObjectTable::request_republish(std::move(table), std::move(tally.failed));
    co_await std::move(again);
    co_return false;
}

}  // namespace kestrum::client::lifecycle
