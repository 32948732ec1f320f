#include "kestrum/client/write/publish.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <mutex>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using local_objects::LocalObjectTable;

std::mutex& pause_mu() {
    static std::mutex mu;
    return mu;
}

std::function<runtime::Task<void>()>& pause_hook() {
    static std::function<runtime::Task<void>()> hook;
    return hook;
}

runtime::Task<void> publication_pause() {
    std::function<runtime::Task<void>()> hook;
    {
        std::lock_guard lock(pause_mu());
        hook = pause_hook();
    }
    if (hook) co_await hook();
}

runtime::Task<void> cache_published(PublicationContext ctx, model::ObjectMetadata metadata) {
    auto& cache = *ctx.metadata_cache;
    auto guard = co_await cache.mu.lock();
    cache.value.missing.remove(metadata.key);
    KESTRUM_LOG_DEBUG(kTarget, "async metadata publish committed", log::field("client_id", ctx.client_id),
                      log::field("key", metadata.key), log::field("object_id", metadata.object_id));
    auto key = metadata.key;
    cache.value.objects.insert(std::move(key), std::move(metadata));
}

// The commit was applied (or an earlier send of it was: the record names our own object).
runtime::Task<void> settle_applied(PublicationContext ctx, StagedPut staged) {
    auto mark = LocalObjectTable::mark_staged_published(ctx.local_table, staged.staged_object());
    if (co_await std::move(mark)) {
        auto cache = cache_published(ctx, std::move(staged.metadata));
        co_await std::move(cache);
        co_return;
    }
    // The entry was removed or replaced after the filter: take back the record just written,
    // only while it still names this object.
    const auto& m = staged.metadata;
    auto remove = result_of(ctx.metadata->remove_object(m.key, m.object_id));
    co_await std::move(remove);
    KESTRUM_LOG_DEBUG(kTarget, "removed metadata published after local pending object disappeared",
                      log::field("client_id", ctx.client_id), log::field("key", m.key),
                      log::field("object_id", m.object_id));
}

}  // namespace

local_objects::StagedObject StagedPut::staged_object() const {
    return {metadata.object_id, metadata.key, metadata.location.offset, stored_size};
}

PublicationContext PublicationContext::of(const KestrumClient& client) {
    return {client.client_id(),     client.local_table(), client.metadata(), client.metadata_cache(),
            client.local_dram(),    client.segment(),     client.metrics(),  client.restore_requested()};
}

void publish_staged_metadata_async(runtime::Executor ex, const KestrumClient& client, std::vector<StagedPut> staged) {
    client.runtime()->spawn_publication(std::move(ex),
                                        publish_staged_metadata(PublicationContext::of(client), std::move(staged)));
}

void set_publication_pause(std::function<runtime::Task<void>()> pause) {
    std::lock_guard lock(pause_mu());
    pause_hook() = std::move(pause);
}

runtime::Task<void> publish_staged_metadata(PublicationContext ctx, std::vector<StagedPut> staged) {
    const auto now = model::now_ms();
    std::vector<StagedPut> kept;
    kept.reserve(staged.size());
    for (auto& s : staged) {
        auto check = LocalObjectTable::pending_matches(ctx.local_table, s.staged_object(), now);
        if (co_await std::move(check)) kept.push_back(std::move(s));
    }
    if (kept.empty()) co_return;

    co_await publication_pause();
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.reserve(kept.size());
    for (const auto& s : kept) items.emplace_back(s.metadata.clone(), s.redis_ttl_ms);
    auto commit = result_of(ctx.metadata->commit_objects(std::move(items)));
    auto outcomes = co_await std::move(commit);
    if (!outcomes) {
        // The objects stay pending and readable here; the maintenance loop's restore inserts
        // their records once Redis answers again, so the puts already acknowledged do not stay
        // invisible to other clients until they expire.
        ctx.restore_requested->store(true);
        KESTRUM_LOG_WARN(kTarget, "async metadata publish failed; keeping pending local objects",
                         log::field("client_id", ctx.client_id), log::field("items", kept.size()),
                         log::field("err", outcomes.error()));
        co_return;
    }
    const auto n = std::min(kept.size(), outcomes->size());
    for (std::size_t i = 0; i < n; ++i) {
        auto& s = kept[i];
        const auto& outcome = (*outcomes)[i];
        // A stale answer naming our own object means an earlier send of this very commit (a
        // resend after a failover, or a restore that came first) was applied: it is ours.
        if (outcome.is_applied() || outcome.current_object_id == s.metadata.object_id) {
            auto settle = settle_applied(ctx, std::move(s));
            co_await std::move(settle);
            continue;
        }
        KESTRUM_LOG_DEBUG(kTarget, "async immutable publish skipped because key already exists",
                          log::field("client_id", ctx.client_id), log::field("key", s.metadata.key),
                          log::field("staged_object_id", s.metadata.object_id),
                          log::field("existing_object_id", outcome.current_object_id));
        auto release = release_pending_staged_object(ctx, std::move(s));
        co_await std::move(release);
    }
}

runtime::Task<void> release_pending_staged_object(PublicationContext ctx, StagedPut staged) {
    auto take = LocalObjectTable::take_staged(ctx.local_table, staged.staged_object());
    auto entry = co_await std::move(take);
    if (!entry) co_return;
    const auto object_id = staged.metadata.object_id;
    const tier::Slot slot{ctx.local_dram->segment_id(), std::nullopt, entry->offset, entry->size};
    auto release = result_of(tier::LocalDramBackend::release_bound_object(ctx.local_dram, object_id, slot));
    auto released = co_await std::move(release);
    if (!released) {
        KESTRUM_LOG_WARN(kTarget, "failed to release pending local object",
                         log::field("object_id", object_id), log::field("offset", entry->offset),
                         log::field("size", entry->size), log::field("err", released.error()));
    }
    {
        auto& cache = *ctx.metadata_cache;
        auto guard = co_await cache.mu.lock();
        cache.value.objects.remove(entry->key);
    }
    ctx.metrics->local_objects_current.dec();
    if (released) {
        auto lower = account_local_release(ctx.segment, ctx.metrics, *released, entry->size);
        co_await std::move(lower);
    }
    ctx.metrics->set_local_dram_arena(ctx.local_dram->capacity_total(), ctx.local_dram->allocated_now());
}

}  // namespace kestrum::client
