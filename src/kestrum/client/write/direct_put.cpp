#include "kestrum/client/write/direct_put.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/write/write_steps.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";
// The label of the direct commit under the request's deadline, and the warning of a failed one.
constexpr const char* kDirectCommitStep = "redis commit_object direct put";
constexpr const char* kDirectCommitFailure = "put_raw_gather failed: direct tier commit";

model::PutAck ack_of(const model::ObjectMetadata& m) { return {m.key, m.object_id, m.version}; }

runtime::Task<void> cache_object(ClientPtr client, model::ObjectMetadata metadata) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    auto key = metadata.key;
    cache.value.objects.insert(std::move(key), std::move(metadata));
}

// Whether a commit leaves the key naming our object: applied, or a stale answer naming our own
// object (an earlier send of this commit was applied).
bool commit_is_ours(const metadata::CommitOutcome& outcome, const model::ObjectMetadata& m) {
    return outcome.is_applied() || outcome.current_object_id == m.object_id;
}

// The record's time to live: its own life plus the grace, saturating.
std::uint64_t commit_ttl(const model::ObjectMetadata& m) {
    const auto life = m.expire_at_ms > m.created_at_ms ? m.expire_at_ms - m.created_at_ms : 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return life > kMax - kRecordGraceMs ? kMax : life + kRecordGraceMs;
}

// After a commit whose outcome is unknown: whether its slot may be freed, i.e. a
// compare-and-set removal on our object id left no record naming it. The removal runs under the
// store's own time limit, since the request's deadline may be spent.
runtime::Task<bool> withdraw_unknown_commit(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto remove = result_of(client->metadata()->remove_object(key, object_id));
    auto removed = co_await std::move(remove);
    if (removed) co_return true;
    KESTRUM_LOG_WARN(kTarget, "keeping direct put bytes: its record may name them",
                     log::field("client_id", client->client_id()), log::field("key", key),
                     log::field("object_id", object_id), log::field("err", removed.error()));
    co_return false;
}

runtime::PauseSeam<>& late_track_seam() {
    static runtime::PauseSeam<> seam;
    return seam;
}

std::vector<tier::RemoteDramBackend::CommittedSlot> clone_tracks(
    const std::vector<tier::RemoteDramBackend::CommittedSlot>& tracks) {
    std::vector<tier::RemoteDramBackend::CommittedSlot> out;
    out.reserve(tracks.size());
    for (const auto& t : tracks) out.push_back({t.slot, t.metadata.clone()});
    return out;
}

// The TRACK_COMMITTEDs of a batch's committed records on one cache node, sent once the put has
// answered: one pipelined exchange, as the put sent it before. The node holds each slot bound
// and out of eviction's reach from its BIND on; the TRACK makes it an ordinary hosted entry
// (evictable, record first) and enters the object in the node's table, whose restore passes
// then put its record back should Redis lose it. Until then no pass covers the object, so a
// TRACK that fails is sent again (after 50 ms, doubling up to 2 s) until it lands, the node
// refuses it, the object's record has expired (or `retry_until_ms` has passed), or the client no
// longer knows the node; the run ends early only when it is aborted (the writer stops), and then
// the slot stays held until the node's reaper lets eviction take it, eviction removing the
// record before it frees the bytes. A refusal says the slot does not hold our object
// (released, evicted, or not ours): the record is withdrawn by compare-and-set on our object id,
// and no RELEASE goes there, since the range may be another writer's reservation by now. Holds
// the node (between attempts only as a weak handle) and the store, never the client.
runtime::Task<void> track_committed_late(std::string client_id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                         std::shared_ptr<tier::RemoteDramBackend> node,
                                         std::shared_ptr<std::vector<tier::RemoteDramBackend::CommittedSlot>> given,
                                         std::uint64_t retry_until_ms) {
    auto tracks = std::move(*given);
    given.reset();
    // Sent again only while the client still knows the node: one that left the registry (or came
    // back as another incarnation, with a backend of its own) holds none of these slots.
    std::weak_ptr<tier::RemoteDramBackend> known = node;
    constexpr auto kFirstRetry = std::chrono::milliseconds(50);
    constexpr auto kLongestRetry = std::chrono::milliseconds(2000);
    auto wait = kFirstRetry;
    for (;;) {
        auto attempt = [](std::shared_ptr<tier::RemoteDramBackend> n,
                          std::vector<tier::RemoteDramBackend::CommittedSlot> items)
            -> runtime::Task<std::vector<std::optional<Error>>> {
            auto pause = late_track_seam().pass();
            co_await std::move(pause);
            auto track = n->track_committed_many(std::move(items));
            co_return co_await std::move(track);
        };
        auto exchange = result_of(attempt(node, clone_tracks(tracks)));
        auto answered = co_await std::move(exchange);
        std::vector<std::optional<Error>> failures;
        if (answered) {
            failures = std::move(*answered);
        } else {
            failures.assign(tracks.size(), answered.error());
        }
        failures.resize(tracks.size(), Error("cache node answered fewer track-committed frames than sent"));
        std::vector<tier::RemoteDramBackend::CommittedSlot> again;
        const auto now = model::now_ms();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (!failures[i]) continue;
            auto& item = tracks[i].metadata;
            const bool refused = failures[i]->cause_as<tier::RemoteRefusal>() != nullptr;
            const bool retried = !refused && item.expire_at_ms > now && now < retry_until_ms;
            KESTRUM_LOG_WARN(kTarget,
                             retried ? "failed to notify tier about committed direct put metadata; sending it again"
                                     : "failed to notify tier about committed direct put metadata",
                             log::field("client_id", client_id), log::field("key", item.key),
                             log::field("object_id", item.object_id),
                             log::field("tier", model::to_string(item.location.tier)),
                             log::field("err", *failures[i]));
            if (retried) {
                again.push_back(std::move(tracks[i]));
                continue;
            }
            if (!refused) continue;
            auto remove = result_of(store->remove_object(item.key, item.object_id));
            auto removed = co_await std::move(remove);
            if (!removed) {
                KESTRUM_LOG_WARN(kTarget, "failed to withdraw direct put record its cache node refused",
                                 log::field("client_id", client_id), log::field("key", item.key),
                                 log::field("object_id", item.object_id), log::field("err", removed.error()));
            }
        }
        if (again.empty()) co_return;
        tracks = std::move(again);
        node.reset();
        co_await runtime::sleep_for(wait);
        wait = std::min(2 * wait, kLongestRetry);
        node = known.lock();
        if (!node) {
            KESTRUM_LOG_WARN(kTarget, "cache node left before its track-committed frames landed",
                             log::field("client_id", client_id), log::field("objects", tracks.size()));
            co_return;
        }
    }
}

}  // namespace

void set_late_track_pause(std::function<runtime::Task<void>()> pause) { late_track_seam().set(std::move(pause)); }

namespace {

// The rest of a direct item once its commit has ended with `outcome` and, when the record is
// ours, the tier was told (`note_failure`: how telling it failed).
runtime::Task<DirectCommit> settle_direct_commit(ClientPtr client, std::shared_ptr<tier::TierBackend> backend,
                                                 tier::Slot slot, model::ObjectMetadata metadata,
                                                 Result<metadata::CommitOutcome> outcome, bool sent,
                                                 std::optional<Error> note_failure, std::string failure_message) {
    if (outcome && commit_is_ours(*outcome, metadata)) {
        if (note_failure) {
            KESTRUM_LOG_WARN(kTarget, "failed to notify tier about committed direct put metadata",
                             log::field("client_id", client->client_id()), log::field("key", metadata.key),
                             log::field("object_id", metadata.object_id),
                             log::field("tier", model::to_string(metadata.location.tier)),
                             log::field("err", *note_failure));
            // A cache node that does not confirm may no longer hold the bytes our record names:
            // the put is not acknowledged, and its record is withdrawn (the node removes it too
            // when it knows the bytes are gone). A RemoteDramBackend is told after the answer
            // (track_committed_late) and never comes here; this serves any other backend of the
            // cache-node class, which the batch tells inline like the other direct tiers.
            if (backend->tier_class() == tier::TierClass::RemoteDram) {
                auto withdraw = withdraw_unknown_commit(client, metadata.key, metadata.object_id);
                // A node that refused the confirmation said the slot does not hold our object:
                // it may be another writer's reservation by now, so no RELEASE goes there.
                const bool refused = note_failure->cause_as<tier::RemoteRefusal>() != nullptr;
                if (co_await std::move(withdraw) && !refused) {
                    auto release = release_quietly(backend, metadata.object_id, std::move(slot));
                    co_await std::move(release);
                }
                co_return DirectCommit{false, Error(fmt::format("failed to publish key {}: {}", metadata.key,
                                                                note_failure->message()))};
            }
        }
        auto ack = ack_of(metadata);
        auto cache = cache_object(client, std::move(metadata));
        co_await std::move(cache);
        co_return DirectCommit{true, std::move(ack)};
    }
    // Released by id: a FREE names only the range, which may hold another writer's object by
    // now.
    if (outcome) {
        auto release = release_quietly(backend, metadata.object_id, std::move(slot));
        co_await std::move(release);
        co_return DirectCommit{false, model::PutAck{metadata.key, outcome->current_object_id, 1}};
    }

    bool may_free = true;
    if (sent && may_have_applied(outcome.error())) {
        auto withdraw = withdraw_unknown_commit(client, metadata.key, metadata.object_id);
        may_free = co_await std::move(withdraw);
    }
    if (may_free) {
        auto release = release_quietly(backend, metadata.object_id, std::move(slot));
        co_await std::move(release);
    }
    KESTRUM_LOG_WARN(kTarget, failure_message, log::field("client_id", client->client_id()),
                     log::field("key", metadata.key), log::field("bytes", metadata.size),
                     log::field("err", outcome.error()));
    co_return DirectCommit{
        false, Error(fmt::format("failed to publish key {}: {}", metadata.key, outcome.error().message()))};
}

// The commit outcome of each record: one commit_object for a single record, else one pipeline.
runtime::Task<std::vector<Result<metadata::CommitOutcome>>> commit_records(
    ClientPtr client, std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> records,
    runtime::RequestDeadline deadline) {
    const auto n = records.size();
    std::vector<Result<metadata::CommitOutcome>> out;
    out.reserve(n);
    if (n == 1) {
        auto& [m, ttl] = records.front();
        auto commit = result_of(deadline.run(kDirectCommitStep, client->metadata()->commit_object(std::move(m), ttl)));
        out.push_back(co_await std::move(commit));
        co_return out;
    }
    auto commit = result_of(deadline.run(kDirectCommitStep, client->metadata()->commit_objects(std::move(records))));
    auto outcomes = co_await std::move(commit);
    for (std::size_t i = 0; i < n; ++i) {
        if (!outcomes) {
            out.emplace_back(outcomes.error());
        } else if (i < outcomes->size()) {
            out.emplace_back((*outcomes)[i]);
        } else {
            out.emplace_back(Error("commit_objects returned fewer outcomes than records"));
        }
    }
    co_return out;
}

// The cache nodes behind `items`, each with the positions of its items, in first-seen order.
template <class Pick>
std::vector<std::pair<std::shared_ptr<tier::RemoteDramBackend>, std::vector<std::size_t>>> by_node(
    const std::vector<UncommittedDirect>& items, Pick pick) {
    std::vector<std::pair<std::shared_ptr<tier::RemoteDramBackend>, std::vector<std::size_t>>> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!pick(i)) continue;
        auto node = std::dynamic_pointer_cast<tier::RemoteDramBackend>(items[i].backend);
        if (!node) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == node; });
        if (it == out.end()) {
            out.emplace_back(std::move(node), std::vector<std::size_t>{});
            it = std::prev(out.end());
        }
        it->second.push_back(i);
    }
    return out;
}

}  // namespace

runtime::Task<DirectCommit> finish_direct_tier_put(ClientPtr client, std::shared_ptr<tier::TierBackend> backend,
                                                   tier::Slot slot, model::ObjectMetadata metadata,
                                                   runtime::RequestDeadline deadline, std::string failure_message) {
    std::vector<UncommittedDirect> items;
    items.push_back(UncommittedDirect{0, "", std::move(backend), std::move(slot), std::move(metadata), true});
    auto finish = finish_direct_tier_puts(std::move(client), std::move(items), std::move(deadline),
                                          std::move(failure_message));
    auto done = co_await std::move(finish);
    co_return std::move(done.front());
}

runtime::Task<std::vector<DirectCommit>> finish_direct_tier_puts(ClientPtr client, std::vector<UncommittedDirect> items,
                                                                  runtime::RequestDeadline deadline,
                                                                  std::string failure_message) {
    const auto n = items.size();
    std::vector<std::optional<DirectCommit>> done(n);

    // BINDs of the pushed items, one pipelined exchange per cache node. A failed BIND is a
    // failed write: the slot is released by id (the node may have bound it) and the item fails.
    // A BIND held back (its reservation may be gone from the node) sent nothing, and neither
    // does its item.
    for (auto& [node, positions] : by_node(items, [&](std::size_t i) { return !items[i].bound; })) {
        std::vector<tier::RemoteDramBackend::ObjectSlot> binds;
        binds.reserve(positions.size());
        for (auto i : positions) binds.push_back({items[i].metadata.object_id, items[i].slot});
        auto bind = node->bind_many(std::move(binds));
        auto failures = co_await std::move(bind);
        for (std::size_t j = 0; j < positions.size(); ++j) {
            auto& item = items[positions[j]];
            item.bound = true;
            if (!failures[j]) continue;
            KESTRUM_LOG_WARN(kTarget, "put_raw_gather: caller copy failed",
                             log::field("client_id", client->client_id()), log::field("key", item.metadata.key),
                             log::field("err", *failures[j]));
            if (!failures[j]->cause_as<tier::UnsentSlotFrame>()) {
                auto release = release_quietly(item.backend, item.metadata.object_id, item.slot);
                co_await std::move(release);
            }
            done[positions[j]] = DirectCommit{false, std::move(*failures[j])};
        }
    }

    std::vector<UncommittedDirect> bound;
    std::vector<std::size_t> bound_at;
    for (std::size_t i = 0; i < n; ++i) {
        if (done[i]) continue;
        bound_at.push_back(i);
        bound.push_back(std::move(items[i]));
    }
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> records;
    records.reserve(bound.size());
    for (const auto& item : bound) records.emplace_back(item.metadata.clone(), commit_ttl(item.metadata));
    const bool sent = !deadline.is_expired();
    auto commit = commit_records(client, std::move(records), deadline);
    auto outcomes = co_await std::move(commit);

    // The tiers of the records that are ours: the cache nodes are told after the put answers
    // (track_committed_late, one run per node), any other tier on its own now.
    std::vector<std::optional<Error>> noted(bound.size());
    const auto ours = [&](std::size_t i) { return outcomes[i] && commit_is_ours(*outcomes[i], bound[i].metadata); };
    const auto ex = co_await boost::asio::this_coro::executor;
    for (auto& [node, positions] : by_node(bound, ours)) {
        std::vector<tier::RemoteDramBackend::CommittedSlot> tracks;
        tracks.reserve(positions.size());
        for (auto i : positions) tracks.push_back({bound[i].slot, bound[i].metadata.clone()});
        // Shared with the run: a run the client refuses (it has begun to stop) never starts, and
        // its TRACKs are sent from here before the put answers, sent again within the put's own
        // time only.
        auto shared = std::make_shared<std::vector<tier::RemoteDramBackend::CommittedSlot>>(std::move(tracks));
        const auto spawned = client->runtime()->spawn_late_track(
            ex, track_committed_late(client->client_id(), client->metadata(), node, shared,
                                     std::numeric_limits<std::uint64_t>::max()));
        if (!spawned) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
            auto track = track_committed_late(client->client_id(), client->metadata(), node, std::move(shared),
                                              model::now_ms() + static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0)));
            co_await std::move(track);
        }
    }
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (!ours(i) || std::dynamic_pointer_cast<tier::RemoteDramBackend>(bound[i].backend)) continue;
        auto note = failure_of(bound[i].backend->note_committed_object(bound[i].slot, bound[i].metadata.clone()));
        noted[i] = co_await std::move(note);
    }

    for (std::size_t i = 0; i < bound.size(); ++i) {
        auto& item = bound[i];
        auto settle = settle_direct_commit(client, item.backend, item.slot, std::move(item.metadata),
                                           std::move(outcomes[i]), sent, std::move(noted[i]), failure_message);
        done[bound_at[i]] = co_await std::move(settle);
    }
    std::vector<DirectCommit> out;
    out.reserve(n);
    for (auto& d : done) out.push_back(std::move(*d));
    co_return out;
}

namespace {

// The rest of a direct item once its write has ended with `written`: none when pushed to a
// cache node and still to be bound (with `defer_commit` only), else the tier's commit or the
// write's error.
runtime::Task<DirectCompletion> settle_direct_write(ClientPtr client, runtime::RequestDeadline deadline,
                                                    std::uint64_t index, ReservedPlacement placement,
                                                    model::ObjectMetadata metadata,
                                                    Result<std::optional<tier::TierCommit>> written,
                                                    bool defer_commit) {
    DirectCompletion done;
    done.index = index;
    done.path = std::string(placement.path_label());
    done.stored_size = metadata.size;
    auto backend = placement.backend;
    if (written && !*written) {
        done.uncommitted =
            UncommittedDirect{index, done.path, std::move(backend), placement.slot, std::move(metadata), false};
        co_return done;
    }
    if (!written) {
        KESTRUM_LOG_WARN(kTarget, "put_raw_gather: caller copy failed",
                         log::field("client_id", client->client_id()), log::field("key", metadata.key),
                         log::field("err", written.error()));
        // A cache node settles a failed remote write itself: it frees the slot (or keeps the
        // bytes hosted when its own commit's outcome is unknown) or its reaper does. A FREE
        // from here carries no object id and could free another writer's range.
        if (backend->tier_class() != tier::TierClass::RemoteDram) {
            auto free = free_quietly(backend, placement.slot);
            co_await std::move(free);
        }
        done.result = written.error();
        co_return done;
    }
    const auto& commit = **written;
    using Kind = tier::TierCommit::Kind;
    const bool own = commit.kind == Kind::Stale && commit.current_object_id == metadata.object_id;
    if (commit.kind == Kind::Applied || own) {
        done.committed = true;
        done.result = ack_of(metadata);
        auto cache = cache_object(client, std::move(metadata));
        co_await std::move(cache);
        co_return done;
    }
    if (commit.kind == Kind::Stale) {
        done.result = model::PutAck{metadata.key, commit.current_object_id, 1};
        co_return done;
    }
    if (defer_commit) {
        done.uncommitted = UncommittedDirect{index, done.path, std::move(backend), placement.slot, std::move(metadata), true};
        co_return done;
    }
    auto finish = finish_direct_tier_put(client, backend, placement.slot, std::move(metadata), deadline);
    auto committed = co_await std::move(finish);
    done.committed = committed.committed;
    done.result = std::move(committed.result);
    co_return done;
}

}  // namespace

runtime::Task<DirectCompletion> settle_written_direct(ClientPtr client, runtime::RequestDeadline deadline,
                                                      std::uint64_t index, ReservedPlacement placement,
                                                      model::ObjectMetadata metadata,
                                                      Result<std::optional<tier::TierCommit>> written) {
    return settle_direct_write(std::move(client), std::move(deadline), index, std::move(placement),
                               std::move(metadata), std::move(written), false);
}

namespace {

// The commit of one record made from the calling thread under the request's deadline, with the
// outcome commit_records would give on the runtime (the request's timeout when the budget is
// gone, or passes first); none, with nothing sent, when it cannot begin there.
std::optional<Result<metadata::CommitOutcome>> commit_record_here(runtime::Runtime& runtime, const KestrumClient& client,
                                                                  const runtime::RequestDeadline& deadline,
                                                                  model::ObjectMetadata metadata, std::uint64_t ttl) {
    try {
        const auto stop_by = runtime::deadline_after(deadline.remaining());
        auto ran = client.metadata()->commit_object_here(runtime, std::move(metadata), ttl, stop_by);
        if (!ran) return std::nullopt;
        if (!ran->value) return Result<metadata::CommitOutcome>(deadline.timeout_error(kDirectCommitStep));
        return Result<metadata::CommitOutcome>(std::move(*ran->value));
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        return Result<metadata::CommitOutcome>(e);
    }
}

}  // namespace

DirectCompletion settle_written_shared_fs_here(runtime::Runtime& runtime, const ClientPtr& client,
                                               const runtime::RequestDeadline& deadline, std::uint64_t index,
                                               ReservedPlacement placement, model::ObjectMetadata metadata,
                                               Result<std::optional<tier::TierCommit>> written) {
    const auto on_runtime = [&] {
        return runtime.block_on(settle_written_direct(client, deadline, index, std::move(placement),
                                                      std::move(metadata), std::move(written)));
    };
    // A shared-filesystem file written whole, whose record the put commits: anything else is
    // settled on the runtime.
    if (!written || !*written || (*written)->kind != tier::TierCommit::Kind::NotCommitted ||
        placement.backend->tier_class() != tier::TierClass::SharedFs) {
        return on_runtime();
    }
    // As finish_direct_tier_puts commits a single record.
    const bool sent = !deadline.is_expired();
    auto outcome = commit_record_here(runtime, *client, deadline, metadata.clone(), commit_ttl(metadata));
    if (!outcome) return on_runtime();
    DirectCompletion done;
    done.index = index;
    done.path = std::string(placement.path_label());
    done.stored_size = metadata.size;
    if (*outcome && commit_is_ours(**outcome, metadata)) {
        // The record is ours. The shared filesystem has nothing to be told of a committed object
        // (its note_committed_object is TierBackend's), so the record is cached and the put answers.
        done.committed = true;
        done.result = ack_of(metadata);
        auto& cache = *client->metadata_cache();
        auto guard = cache.mu.lock_blocking();
        auto key = metadata.key;
        cache.value.objects.insert(std::move(key), std::move(metadata));
        return done;
    }
    auto settle = settle_direct_commit(client, placement.backend, placement.slot, std::move(metadata),
                                       std::move(*outcome), sent, std::nullopt, kDirectCommitFailure);
    auto settled = runtime.block_on(std::move(settle));
    done.committed = settled.committed;
    done.result = std::move(settled.result);
    return done;
}

runtime::Task<std::vector<DirectCompletion>> write_shared_fs_direct_batch(
    ClientPtr client, std::shared_ptr<tier::shared_fs::SharedFsBackend> fs, std::vector<PendingDirectWrite> items) {
    std::vector<tier::shared_fs::ObjectFileWrite> writes;
    writes.reserve(items.size());
    for (auto& item : items) {
        writes.push_back({item.metadata.object_id, item.placement.slot, std::move(item.regions), item.stored_size});
    }
    auto writing = fs->write_gathered_batch(std::move(writes));
    auto written = co_await std::move(writing);
    std::vector<DirectCompletion> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        DirectCompletion done;
        done.index = item.index;
        done.path = std::string(item.placement.path_label());
        done.stored_size = item.metadata.size;
        if (!written[i].ok()) {
            const auto& e = written[i].error();
            KESTRUM_LOG_WARN(kTarget, "put_raw_gather: caller copy failed", log::field("client_id", client->client_id()),
                             log::field("key", item.metadata.key), log::field("err", e));
            auto free = free_quietly(item.placement.backend, item.placement.slot);
            co_await std::move(free);
            done.result = e;
        } else {
            done.uncommitted = UncommittedDirect{item.index, done.path, item.placement.backend, item.placement.slot,
                                                 std::move(item.metadata), true};
        }
        out.push_back(std::move(done));
    }
    co_return out;
}

runtime::Task<DirectCompletion> write_and_commit_direct_pending(ClientPtr client, runtime::RequestDeadline deadline,
                                                                std::uint64_t index,
                                                                std::vector<transport::MemRegion> regions,
                                                                ReservedPlacement placement,
                                                                model::ObjectMetadata metadata,
                                                                std::uint64_t stored_size, std::uint64_t redis_ttl_ms,
                                                                bool defer_commit) {
    auto node = defer_commit ? std::dynamic_pointer_cast<tier::RemoteDramBackend>(placement.backend) : nullptr;
    Result<std::optional<tier::TierCommit>> written(Error("internal: missing write result"));
    if (node) {
        auto write = result_of(node->write_gathered_for_put_unbound(metadata.object_id, placement.slot,
                                                                    std::move(regions), stored_size, metadata.clone(),
                                                                    redis_ttl_ms));
        written = co_await std::move(write);
    } else {
        auto write = result_of(placement.backend->write_gathered_for_put(metadata.object_id, placement.slot,
                                                                         std::move(regions), stored_size,
                                                                         metadata.clone(), redis_ttl_ms));
        auto commit = co_await std::move(write);
        written = commit ? Result<std::optional<tier::TierCommit>>(std::optional<tier::TierCommit>(std::move(*commit)))
                         : Result<std::optional<tier::TierCommit>>(commit.error());
    }
    auto settle = settle_direct_write(std::move(client), std::move(deadline), index, std::move(placement),
                                      std::move(metadata), std::move(written), defer_commit);
    co_return co_await std::move(settle);
}

runtime::Task<std::vector<DirectCompletion>> write_direct_remote_group(ClientPtr client,
                                                                       runtime::RequestDeadline deadline,
                                                                       std::shared_ptr<tier::RemoteDramBackend> node,
                                                                       std::vector<PendingDirectWrite> items) {
    std::vector<tier::RemoteDramBackend::GatheredWrite> writes;
    writes.reserve(items.size());
    for (auto& item : items) {
        writes.push_back(tier::RemoteDramBackend::GatheredWrite{item.metadata.object_id, item.placement.slot,
                                                                std::move(item.regions), item.stored_size,
                                                                item.metadata.clone(), item.redis_ttl_ms});
    }
    auto write = node->write_gathered_for_put_unbound_many(std::move(writes));
    auto written = co_await std::move(write);
    std::vector<DirectCompletion> out;
    out.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        auto& item = items[k];
        auto settle = settle_direct_write(client, deadline, item.index, std::move(item.placement),
                                          std::move(item.metadata), std::move(written[k]), true);
        out.push_back(co_await std::move(settle));
    }
    co_return out;
}

}  // namespace kestrum::client
