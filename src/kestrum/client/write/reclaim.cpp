#include "kestrum/client/write/reclaim.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <any>
#include <exception>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/write/write_steps.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/run_to_end.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using local_objects::LocalObjectState;
using local_objects::LocalObjectTable;
using tier::LocalVictim;
using tier::VictimPop;

VictimSlot slot_of(const LocalVictim& victim) {
    if (const auto* slot = std::any_cast<VictimSlot>(&victim.client_data)) return *slot;
    return {};
}

LocalVictim victim_of(std::uint64_t object_id, const local_objects::LocalObjectEntry& entry) {
    LocalVictim victim;
    victim.key = entry.key;
    victim.object_id = object_id;
    victim.client_data = VictimSlot{entry.offset, entry.size};
    victim.bytes = tier::LocalDramBackend::arena_bytes(entry.size);
    return victim;
}

std::vector<LocalRelease> releases_of(const std::vector<LocalVictim>& victims) {
    std::vector<LocalRelease> releases;
    releases.reserve(victims.size());
    for (const auto& victim : victims) {
        const auto slot = slot_of(victim);
        releases.push_back(LocalRelease{victim.object_id, slot.offset, slot.size, victim.key});
    }
    return releases;
}

// Victims whose records no longer name them: their slots, entries and cached records go, as
// one release of them all. The bytes each freed, in order.
runtime::Task<std::vector<std::uint64_t>> evict_released(ClientPtr client, std::vector<LocalVictim> victims) {
    auto free = free_victim_slots(client, victims);
    auto outcomes = co_await std::move(free);
    auto forget = forget_evicted(std::move(client), std::move(victims), std::move(outcomes));
    co_return co_await std::move(forget);
}

// Releases the victim's slot and entry; the local copy is no longer the object of record, so
// a put of its key is not answered with it meanwhile.
runtime::Task<tier::DemoteOutcome> release_as_freed(ClientPtr client, LocalVictim victim) {
    const auto slot = slot_of(victim);
    auto mark = LocalObjectTable::mark_removing(client->local_table(), {victim.object_id});
    co_await std::move(mark);
    auto release = release_local_object(client, victim.object_id, slot.offset, slot.size);
    co_await std::move(release);
    co_return tier::DemoteOutcome::demoted_with(slot.size);
}

// The victim's bytes on their way to the target: a lease on the arena object for the shared
// filesystem (written in place), a private copy for any other target.
struct DemotePayload {
    std::optional<transport::LeasedObjectRef> lease;
    std::optional<transport::Bytes> copy;
};

runtime::Task<DemotePayload> read_payload(ClientPtr client, LocalVictim victim, model::Tier target_tier) {
    const auto slot = slot_of(victim);
    DemotePayload payload;
    if (target_tier == model::Tier::SharedFs) {
        auto take = client->local_dram()->store().leased_object_ref(victim.object_id);
        auto lease = co_await std::move(take);
        if (!lease) throw Error(fmt::format("local object {} missing from arena", victim.object_id));
        if (lease->len() != slot.size) {
            throw Error(fmt::format("local object {} has {} bytes, expected {}", victim.object_id, lease->len(),
                                    slot.size));
        }
        payload.lease.emplace(std::move(*lease));
    } else {
        auto read = client->local_dram()->read_cloned(victim.object_id, client->local_dram_slot(slot.offset, slot.size));
        payload.copy.emplace(co_await std::move(read));
    }
    co_return payload;
}

runtime::Task<void> write_payload(ClientPtr client, DemotePayload payload, std::shared_ptr<tier::TierBackend> target,
                                  tier::Slot slot, std::uint64_t object_id) {
    if (payload.copy) {
        auto write = target->write_bytes(object_id, std::move(slot), std::move(*payload.copy));
        co_await std::move(write);
        co_return;
    }
    const auto& fs = client->tiers().shared_fs();
    if (!fs) throw Error("shared-fs demote target is not configured");
    if (static_cast<tier::TierBackend*>(fs.get()) != target.get()) {
        throw Error("local-object demote payload requires shared-fs target");
    }
    if (!slot.storage_ref) throw Error("shared-fs slot is missing its storage_ref");
    auto write = fs->write_local_object(object_id, std::move(slot), std::move(*payload.lease));
    co_await std::move(write);
}

runtime::Task<void> write_payload_within(ClientPtr client, DemotePayload payload,
                                         std::shared_ptr<tier::TierBackend> target, tier::Slot slot,
                                         std::uint64_t object_id, runtime::RequestDeadline deadline) {
    auto write = deadline.run("tier write_bytes (demote)",
                              write_payload(client, std::move(payload), std::move(target), std::move(slot), object_id));
    co_await std::move(write);
}

std::string_view tier_name(model::Tier tier) { return model::to_string(tier); }

// Counts and logs a demotion that failed at `message`'s step; returns the error to throw.
Error demote_failed(const KestrumClient& client, const LocalVictim& victim, model::Tier target_tier,
                    const char* message, Error err) {
    client.metrics()->shared_fs_demote_failed_total.inc();
    KESTRUM_LOG_WARN(kTarget, message, log::field("client_id", client.client_id()),
                     log::field("key", victim.key), log::field("object_id", victim.object_id),
                     log::field("target_tier", tier_name(target_tier)), log::field("err", err));
    return err;
}

}  // namespace

std::shared_ptr<tier::shared_fs::SharedFsBackend> ClientReclaimHooks::shared_fs() const {
    return client_->tiers().shared_fs();
}

std::vector<std::shared_ptr<tier::RemoteDramBackend>> ClientReclaimHooks::remote_dram_peers() const {
    return client_->tiers().remote_dram_peers();
}

std::vector<std::shared_ptr<tier::RemoteDramBackend>> ClientReclaimHooks::remote_dram_peers_for_key(
    std::string_view key) const {
    return client_->tiers().remote_dram_peers_for_key(key);
}

runtime::Task<VictimPop> ClientReclaimHooks::pop_local_published_victim(tier::ReclaimCtx ctx) {
    auto client = client_;
    const bool candidate = ctx.candidate_key != nullptr;
    for (;;) {
        auto pop = LocalObjectTable::pop_lru(client->local_table());
        auto head = co_await std::move(pop);
        if (!head) co_return VictimPop::none();
        auto& [object_id, entry] = *head;
        if (candidate && ctx.scan.already_rejected(object_id)) {
            auto back = LocalObjectTable::reattach_lru_tail(client->local_table(), object_id);
            co_await std::move(back);
            co_return VictimPop::none();
        }
        switch (entry.state) {
        case LocalObjectState::CacheOnly: {
            auto release = release_local_object(client, object_id, entry.offset, entry.size);
            co_await std::move(release);
            continue;
        }
        case LocalObjectState::Pending: {
            // No record to remove: the pop marked it leaving, so a restore pass that inserted
            // one withdraws it, and its publication finds it no longer pending and does too. A
            // put of its key waits for the release rather than be answered with it.
            auto mark = LocalObjectTable::mark_removing(client->local_table(), {object_id});
            co_await std::move(mark);
            auto pause = local_release_pause(object_id);
            co_await std::move(pause);
            auto release = release_local_object(client, object_id, entry.offset, entry.size);
            co_await std::move(release);
            co_return VictimPop::released(entry.size);
        }
        case LocalObjectState::Published:
        case LocalObjectState::Hosted:
            break;
        }
        // An empty resident is taken without a duel: weighed per byte as one byte, it would beat
        // every larger candidate and spend the scan's rejections, failing a put that only
        // evictions can serve, while keeping it saves no room for anyone.
        if (!candidate || entry.size == 0 ||
            client->policy()->admit_local_candidate(*ctx.candidate_key, ctx.candidate_size, entry.key, entry.size)) {
            co_return VictimPop::of(victim_of(object_id, entry));
        }
        auto back = LocalObjectTable::reattach_lru_tail(client->local_table(), object_id);
        co_await std::move(back);
        client->metrics()->local_tinylfu_protected_total.inc();
        KESTRUM_LOG_DEBUG(kTarget, "local W-TinyLFU protected resident from colder candidate",
                          log::field("client_id", client->client_id()),
                          log::field("candidate_key", *ctx.candidate_key),
                          log::field("victim_key", entry.key), log::field("victim_object_id", object_id));
        if (!ctx.scan.register_rejection(object_id)) co_return VictimPop::none();
    }
}

runtime::Task<void> ClientReclaimHooks::reattach_victim_at_tail(LocalVictim victim) {
    auto back = LocalObjectTable::reattach_lru_tail(client_->local_table(), victim.object_id);
    co_await std::move(back);
}

runtime::Task<tier::DemoteOutcome> ClientReclaimHooks::demote_victim_to(LocalVictim victim,
                                                                        std::shared_ptr<tier::TierBackend> target,
                                                                        model::Tier target_tier,
                                                                        std::optional<std::string> target_holder,
                                                                        runtime::RequestDeadline deadline) {
    const auto object_id = victim.object_id;
    auto demote = result_of(demote_victim_to_inner(client_, std::move(victim), std::move(target), target_tier,
                                                   std::move(target_holder), deadline));
    auto outcome = co_await std::move(demote);
    if (outcome) co_return *outcome;
    // A failed demotion leaves the local copy in place (the record names it, or may name the
    // target's copy of the same object): put it back, since nothing else links it again.
    auto back = LocalObjectTable::reattach_lru_tail(client_->local_table(), object_id);
    co_await std::move(back);
    throw outcome.error();
}

// The slot is freed only once no record names it any more: the compare-and-set removal was
// applied (or found another object there). A removal that failed or was not sent leaves the
// victim in place, back at the tail, and fails the step, so readers are never sent to bytes
// that a later put reuses; once the deadline has passed nothing more is reclaimed.
namespace {
runtime::Task<std::uint64_t> drop_one_victim(ClientPtr client, LocalVictim victim, runtime::RequestDeadline deadline) {
    // Marked before its record's removal is sent: a put of its key waits for the drop's end.
    auto mark = LocalObjectTable::mark_removing(client->local_table(), {victim.object_id});
    co_await std::move(mark);
    auto remove = result_of(deadline.run("redis remove_object (evict)",
                                         client->metadata()->remove_object(victim.key, victim.object_id)));
    auto removed = co_await std::move(remove);
    if (!removed) {
        auto back = LocalObjectTable::reattach_lru_tail(client->local_table(), victim.object_id);
        co_await std::move(back);
        throw removed.error();
    }
    std::vector<LocalVictim> released;
    released.push_back(std::move(victim));
    auto evict = evict_released(client, std::move(released));
    co_return (co_await std::move(evict)).front();
}
}  // namespace

runtime::Task<std::uint64_t> ClientReclaimHooks::drop_victim(LocalVictim victim, runtime::RequestDeadline deadline) {
    if (probe_pending()) {
        std::vector<LocalVictim> victims;
        victims.push_back(std::move(victim));
        auto drop = drop_victims_probed(std::move(victims), std::move(deadline));
        auto dropped = co_await std::move(drop);
        if (!dropped.front()) throw dropped.front().error();
        co_return *dropped.front();
    }
    auto drop = runtime::run_to_end(drop_one_victim(client_, std::move(victim), std::move(deadline)));
    co_return co_await std::move(drop);
}

// Several victims: their compare-and-set removals go to Redis in one pipeline, and each victim
// is then settled as drop_victim settles one: freed when its record no longer names it, put
// back otherwise. The first failure is thrown once every victim is settled.
runtime::Task<std::uint64_t> ClientReclaimHooks::drop_victims(std::vector<LocalVictim> victims,
                                                              runtime::RequestDeadline deadline) {
    if (victims.size() == 1) {
        auto drop = drop_victim(std::move(victims.front()), deadline);
        co_return co_await std::move(drop);
    }
    auto drop = probe_pending() ? drop_victims_probed(std::move(victims), std::move(deadline))
                                : drop_victims_each(std::move(victims), std::move(deadline));
    auto dropped = co_await std::move(drop);
    std::uint64_t freed = 0;
    for (auto& one : dropped) {
        if (!one) throw one.error();
        freed += *one;
    }
    co_return freed;
}

runtime::Task<std::vector<std::optional<Error>>> ClientReclaimHooks::remove_victim_records(
    std::vector<std::pair<std::string, std::uint64_t>> records, runtime::RequestDeadline deadline) {
    auto client = client_;
    const auto n = records.size();
    std::vector<std::uint64_t> ids;
    ids.reserve(n);
    for (const auto& record : records) ids.push_back(record.second);
    // Marked before their records' removal is sent: a put of one's key waits for its settlement.
    auto mark = LocalObjectTable::mark_removing(client->local_table(), ids);
    co_await std::move(mark);
    auto remove = result_of(deadline.run("redis remove_object (evict)",
                                         client->metadata()->remove_objects(std::move(records))));
    auto removed = co_await std::move(remove);
    std::vector<std::optional<Error>> kept(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (removed && i < removed->size() && (*removed)[i]) continue;
        kept[i] = !removed              ? removed.error()
                  : i < removed->size() ? (*removed)[i].error()
                                        : Error("redis remove_object (evict): missing reply");
        auto back = LocalObjectTable::reattach_lru_tail(client->local_table(), ids[i]);
        co_await std::move(back);
    }
    co_return kept;
}

namespace {
std::vector<std::pair<std::string, std::uint64_t>> records_of(const std::vector<LocalVictim>& victims) {
    std::vector<std::pair<std::string, std::uint64_t>> records;
    records.reserve(victims.size());
    for (const auto& v : victims) records.emplace_back(v.key, v.object_id);
    return records;
}

// The victims once their removals answered (`kept`: per victim none when its record no longer
// names it, or the error that kept it, the victim already back at the tail): those whose
// records are gone are released together. Per victim the bytes freed, or its error.
runtime::Task<std::vector<Result<std::uint64_t>>> settle_removed(ClientPtr client, std::vector<LocalVictim> victims,
                                                                 std::vector<std::optional<Error>> kept) {
    std::vector<Result<std::uint64_t>> settled;
    settled.reserve(victims.size());
    std::vector<LocalVictim> released;
    std::vector<std::size_t> released_at;
    for (std::size_t i = 0; i < victims.size(); ++i) {
        if (kept[i]) {
            settled.emplace_back(std::move(*kept[i]));
            continue;
        }
        settled.emplace_back(std::uint64_t{0});
        released_at.push_back(i);
        released.push_back(std::move(victims[i]));
    }
    if (released.empty()) co_return settled;
    auto evict = evict_released(client, std::move(released));
    const auto freed = co_await std::move(evict);
    for (std::size_t j = 0; j < freed.size(); ++j) settled[released_at[j]] = freed[j];
    co_return settled;
}

runtime::Task<std::vector<Result<std::uint64_t>>> drop_each_victim(ClientPtr client, std::vector<LocalVictim> victims,
                                                                   runtime::RequestDeadline deadline) {
    auto hooks = std::make_shared<ClientReclaimHooks>(client);
    auto remove = hooks->remove_victim_records(records_of(victims), std::move(deadline));
    auto kept = co_await std::move(remove);
    auto settle = settle_removed(std::move(client), std::move(victims), std::move(kept));
    co_return co_await std::move(settle);
}

// The probe's request with the victims' removals; what it found goes to `answer`. A record
// found or a failed request puts every victim back and fails each.
runtime::Task<std::vector<Result<std::uint64_t>>> drop_each_probed(
    ClientPtr client, std::vector<LocalVictim> victims, std::string key, std::string label,
    runtime::RequestDeadline deadline, std::shared_ptr<std::optional<Result<std::optional<model::ObjectMetadata>>>> answer) {
    // Marked before their records' removal is sent: a put of one's key waits for its settlement.
    std::vector<std::uint64_t> ids;
    ids.reserve(victims.size());
    for (const auto& v : victims) ids.push_back(v.object_id);
    auto mark = LocalObjectTable::mark_removing(client->local_table(), std::move(ids));
    co_await std::move(mark);
    auto ask = result_of(deadline.run(std::move(label),
                                      client->metadata()->probe_and_remove_objects(std::move(key), records_of(victims))));
    auto probed = co_await std::move(ask);
    std::optional<Error> kept_all;
    if (!probed) {
        *answer = probed.error();
        kept_all = probed.error();
    } else if (probed->found) {
        *answer = std::optional<model::ObjectMetadata>(std::move(*probed->found));
        kept_all = Error("the key is stored already; its victims stay");
    } else {
        *answer = std::optional<model::ObjectMetadata>();
    }
    std::vector<std::optional<Error>> kept(victims.size());
    for (std::size_t i = 0; i < victims.size(); ++i) {
        if (kept_all) {
            kept[i] = *kept_all;
        } else if (!probed->removed[i]) {
            kept[i] = probed->removed[i].error();
        }
        if (!kept[i]) continue;
        auto back = LocalObjectTable::reattach_lru_tail(client->local_table(), victims[i].object_id);
        co_await std::move(back);
    }
    auto settle = settle_removed(std::move(client), std::move(victims), std::move(kept));
    co_return co_await std::move(settle);
}
}  // namespace

void ClientReclaimHooks::ride_probe(std::string key, std::string label) {
    probe_.emplace(std::move(key), std::move(label));
    answer_.reset();
}

std::optional<Result<std::optional<model::ObjectMetadata>>> ClientReclaimHooks::take_probe_answer() {
    probe_.reset();
    return std::exchange(answer_, std::nullopt);
}

runtime::Task<std::vector<Result<std::uint64_t>>> ClientReclaimHooks::drop_victims_probed(
    std::vector<LocalVictim> victims, runtime::RequestDeadline deadline) {
    auto answer = std::make_shared<std::optional<Result<std::optional<model::ObjectMetadata>>>>();
    auto drop = runtime::run_to_end(
        drop_each_probed(client_, std::move(victims), probe_->first, probe_->second, std::move(deadline), answer));
    auto dropped = co_await std::move(drop);
    answer_ = std::move(*answer);
    co_return dropped;
}

runtime::Task<std::vector<Result<std::uint64_t>>> ClientReclaimHooks::drop_victims_each(
    std::vector<LocalVictim> victims, runtime::RequestDeadline deadline) {
    auto drop = runtime::run_to_end(drop_each_victim(client_, std::move(victims), std::move(deadline)));
    co_return co_await std::move(drop);
}

runtime::Task<std::vector<std::optional<tier::ReleaseOutcome>>> free_victim_slots(
    ClientPtr client, std::vector<LocalVictim> victims) {
    auto free = free_local_slots(std::move(client), releases_of(victims), true);
    co_return co_await std::move(free);
}

runtime::Task<std::vector<std::uint64_t>> forget_evicted(ClientPtr client, std::vector<LocalVictim> victims,
                                                         std::vector<std::optional<tier::ReleaseOutcome>> outcomes) {
    auto forget = forget_released_local_objects(client, releases_of(victims), std::move(outcomes));
    co_await std::move(forget);
    std::vector<std::uint64_t> freed;
    freed.reserve(victims.size());
    for (const auto& victim : victims) {
        const auto slot = slot_of(victim);
        client->policy()->record_local_dram_eviction(victim.key);
        client->metrics()->local_evictions_total.inc();
        KESTRUM_LOG_INFO(kTarget, "evicted local object to free DRAM",
                         log::field("client_id", client->client_id()), log::field("key", victim.key),
                         log::field("object_id", victim.object_id), log::field("bytes", slot.size));
        freed.push_back(slot.size);
    }
    co_return freed;
}

tier::Reclaimer build_pressure_reclaimer(const KestrumClient& client) {
    return tier::Reclaimer::from_pressure_response(client.policy()->pressure_response());
}

namespace {

// Best effort: the key's record names the local copy again. A record of the same object is
// rewritten, a missing one is put back; a record of another object is left alone.
runtime::Task<void> restore_local_record(ClientPtr client, model::ObjectMetadata local, std::uint64_t ttl) {
    const auto object_id = local.object_id;
    auto restore = [](ClientPtr c, model::ObjectMetadata m, std::uint64_t ttl_ms) -> runtime::Task<void> {
        const auto expected = m.object_id;
        auto current = co_await c->metadata()->get_object(m.key);
        if (!current) {
            co_await c->metadata()->restore_object_if_missing(std::move(m), ttl_ms);
        } else if (current->object_id == expected) {
            co_await c->metadata()->update_object_if_current(std::move(m), expected, ttl_ms);
        }
    };
    auto key = local.key;
    auto put_back = failure_of(restore(client, std::move(local), ttl));
    if (auto failure = co_await std::move(put_back)) {
        KESTRUM_LOG_WARN(kTarget, "failed to restore local record after an unconfirmed demotion",
                         log::field("client_id", client->client_id()), log::field("key", key),
                         log::field("object_id", object_id), log::field("err", *failure));
    }
}

}  // namespace

namespace {
runtime::PauseSeam<std::string>& demotion_cache_seam() {
    static runtime::PauseSeam<std::string> seam;
    return seam;
}
}  // namespace

void set_demotion_cache_pause(std::function<runtime::Task<void>(std::string key)> pause) {
    demotion_cache_seam().set(std::move(pause));
}

runtime::Task<tier::DemoteOutcome> demote_victim_to_inner(ClientPtr client, LocalVictim victim,
                                                          std::shared_ptr<tier::TierBackend> target,
                                                          model::Tier target_tier,
                                                          std::optional<std::string> target_holder,
                                                          runtime::RequestDeadline deadline) {
    const auto& id = client->client_id();
    const auto slot = slot_of(victim);
    // Noted before the record is read: a remove of the key that ends meanwhile may delete the
    // rewritten record, which is then not cached.
    const auto removals = client->metadata_cache()->value.removals.note(victim.key);
    auto get = deadline.run("redis get_object", client->metadata()->get_object(victim.key));
    auto record = co_await std::move(get);

    if (!record) {
        KESTRUM_LOG_DEBUG(kTarget, "released local object with no Redis metadata while making space",
                          log::field("client_id", id), log::field("key", victim.key),
                          log::field("object_id", victim.object_id));
        co_return co_await release_as_freed(client, std::move(victim));
    }
    if (record->object_id != victim.object_id) {
        KESTRUM_LOG_DEBUG(kTarget, "released stale local object while making space",
                          log::field("client_id", id), log::field("key", victim.key),
                          log::field("victim_object_id", victim.object_id),
                          log::field("current_object_id", record->object_id));
        co_return co_await release_as_freed(client, std::move(victim));
    }
    const auto now = model::now_ms();
    if (record->expire_at_ms <= now) {
        KESTRUM_LOG_DEBUG(kTarget, "released expired local object while making space",
                          log::field("client_id", id), log::field("key", victim.key),
                          log::field("object_id", victim.object_id));
        co_return co_await release_as_freed(client, std::move(victim));
    }
    const auto& loc = record->location;
    if (loc.holder != id || loc.tier != model::Tier::Dram || loc.storage_ref) {
        KESTRUM_LOG_DEBUG(
            kTarget, "released local object whose Redis metadata no longer points to local DRAM",
            log::field("client_id", id), log::field("key", victim.key),
            log::field("object_id", victim.object_id), log::field("holder", loc.holder),
            log::field("tier", tier_name(loc.tier)), log::field("storage_ref", loc.storage_ref.value_or("")));
        co_return co_await release_as_freed(client, std::move(victim));
    }

    auto read = result_of(read_payload(client, victim, target_tier));
    auto payload = co_await std::move(read);
    if (!payload) {
        auto invalidate = invalidate_missing_local_object(client, victim.key, victim.object_id);
        co_await std::move(invalidate);
        co_return tier::DemoteOutcome::demoted_with(slot.size);
    }

    tier::ReserveRequest request{record->key, record->object_id, record->size, record->version};
    auto reserve = result_of(target->reserve(std::move(request)));
    auto reserved = co_await std::move(reserve);
    if (!reserved) {
        throw demote_failed(*client, victim, target_tier, "failed to reserve target tier slot for demote",
                            reserved.error());
    }
    if (!*reserved) {
        KESTRUM_LOG_DEBUG(kTarget, "demote target tier reported no room", log::field("client_id", id),
                          log::field("key", victim.key), log::field("object_id", victim.object_id),
                          log::field("target_tier", tier_name(target_tier)));
        co_return tier::DemoteOutcome::not_demoted();
    }
    const tier::Slot target_slot = **reserved;

    auto write = failure_of(write_payload_within(client, std::move(*payload), target, target_slot,
                                                 victim.object_id, deadline));
    if (auto failure = co_await std::move(write)) {
        auto release = release_quietly(target, victim.object_id, target_slot);
        co_await std::move(release);
        throw demote_failed(*client, victim, target_tier, "failed to write demoted object to target tier", *failure);
    }

    auto moved = record->clone();
    moved.location.holder = target_holder.value_or(id);
    moved.location.segment_id = target_slot.segment_id;
    moved.location.offset = target_slot.offset;
    moved.location.storage_ref = target_slot.storage_ref;
    moved.location.size = record->size;
    moved.location.tier = target_tier;
    const auto ttl = ttl_with_grace_at(*record, model::now_ms());
    const bool sent = !deadline.is_expired();
    auto update = result_of(
        deadline.run("redis commit_object", client->metadata()->update_object_if_current(moved, victim.object_id, ttl)));
    auto updated = co_await std::move(update);
    if (!updated) {
        // A rewrite that may have been applied can leave the record naming the target slot:
        // keep that slot (it expires with the object) rather than free bytes a reader may be
        // sent to. The local copy stays too; the hook puts it back in the recency order.
        if (!(sent && may_have_applied(updated.error()))) {
            auto release = release_quietly(target, victim.object_id, target_slot);
            co_await std::move(release);
        }
        throw demote_failed(*client, victim, target_tier, "failed to publish demoted metadata", updated.error());
    }
    if (updated->is_stale()) {
        auto release = release_quietly(target, victim.object_id, target_slot);
        co_await std::move(release);
        KESTRUM_LOG_DEBUG(kTarget, "demote CAS lost", log::field("client_id", id),
                          log::field("key", victim.key), log::field("object_id", victim.object_id));
        co_return tier::DemoteOutcome::not_demoted();
    }

    auto note = failure_of(target->note_committed_object(target_slot, moved.clone()));
    if (auto failure = co_await std::move(note)) {
        KESTRUM_LOG_WARN(kTarget, "failed to notify demotion target about committed metadata",
                         log::field("client_id", id), log::field("key", victim.key),
                         log::field("object_id", victim.object_id),
                         log::field("target_tier", tier_name(target_tier)), log::field("err", *failure));
        // A cache node that does not confirm may not hold the copy the record now names (it
        // removes that record when it knows): the local copy is the only sure one, so it stays
        // and the record names it again.
        if (target->tier_class() == tier::TierClass::RemoteDram) {
            auto restore = restore_local_record(client, record->clone(), ttl);
            co_await std::move(restore);
            throw demote_failed(*client, victim, target_tier, "failed to confirm demoted object with target tier",
                                *failure);
        }
    }
    auto release = release_local_object(client, victim.object_id, slot.offset, slot.size);
    co_await std::move(release);
    client->policy()->record_local_dram_eviction(victim.key);
    auto pause = demotion_cache_seam().pass(victim.key);
    co_await std::move(pause);
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        cache.value.insert_unless_removed(victim.key, moved.clone(), removals);
    }
    client->metrics()->shared_fs_demote_total.inc();
    KESTRUM_LOG_INFO(kTarget, "demoted local object", log::field("client_id", id),
                     log::field("key", victim.key), log::field("object_id", victim.object_id),
                     log::field("bytes", moved.size), log::field("target_tier", tier_name(target_tier)),
                     log::field("path", moved.location.storage_ref.value_or("")));
    co_return tier::DemoteOutcome::demoted_with(slot.size);
}

}  // namespace kestrum::client
