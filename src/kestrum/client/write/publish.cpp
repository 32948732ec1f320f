#include "kestrum/client/write/publish.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <mutex>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using local_objects::LocalObjectTable;

// A put into a full arena that evicts on its own thread sends its victims' script to Redis over
// its own socket. Woken by a put's append, the publisher's commit reached Redis just before the
// next put's script, every time: the script waited for Redis to serve the commit and wake the
// publisher with its reply, most of a round trip more per put. Such puts come as a stream (a
// full cache taking new keys), so the publisher waits this long before a round: its commit
// then lands while Redis idles in a put's exchange, and puts that come meanwhile share it.
// Longer waits gather more records into a round, which then holds up the script it meets for
// longer. Records become visible this much later at most; nothing else about the publication
// changes.
constexpr auto kStreamGathering = std::chrono::microseconds(100);

// Gathering leaves the latest records pending for a while, and the reclaim on the caller's
// thread takes only published objects from the head of the recency order: an arena holding
// fewer objects than this publishes at once, so a stream's own pending objects do not reach
// the head.
constexpr std::int64_t kGatheringMinObjects = 64;

// The smallest round the adaptation goes down to: part of one call of the batch commit script,
// about 10 KiB on the wire. Redis reads a connection's pipeline 16 KiB per turn of its event
// loop, so when every turn is long (a slow script or command of another connection runs in
// each) a round's time grows with its bytes: a full call of 64 records (about 40 KiB) takes
// three turns, and with a restore round beside it on the same connection more than the
// operation limit under 250 ms turns; a round this small is answered in one or two.
constexpr std::uint64_t kMinRoundRecords = 16;

runtime::PauseSeam<>& publication_seam() {
    static runtime::PauseSeam<> seam;
    return seam;
}

// The applied objects whose entries are published now, into the metadata cache under one hold
// of its lock.
runtime::Task<void> cache_published(PublicationContext ctx, std::vector<StagedPut*> published) {
    auto& cache = *ctx.metadata_cache;
    auto guard = co_await cache.mu.lock();
    for (auto* s : published) {
        const auto& metadata = *s->metadata;
        cache.value.missing.remove(metadata.key);
        KESTRUM_LOG_DEBUG(kTarget, "async metadata publish committed", log::field("client_id", ctx.client_id),
                          log::field("key", metadata.key), log::field("object_id", metadata.object_id));
        cache.value.objects.insert(metadata.key, std::move(s->metadata));
    }
}

// An applied commit whose entry was removed or replaced after the filter: take back the record
// just written, only while it still names this object.
runtime::Task<void> withdraw_applied(PublicationContext ctx, model::SharedObjectMetadata m) {
    auto remove = result_of(ctx.metadata->remove_object(m->key, m->object_id));
    co_await std::move(remove);
    // A release that puts the object back (kept after all) re-publishes it (table.hpp).
    auto ended = LocalObjectTable::end_withdrawals(ctx.local_table, {m->object_id});
    co_await std::move(ended);
    KESTRUM_LOG_DEBUG(kTarget, "removed metadata published after local pending object disappeared",
                      log::field("client_id", ctx.client_id), log::field("key", m->key),
                      log::field("object_id", m->object_id));
}

}  // namespace

local_objects::StagedObject StagedPut::staged_object() const {
    return {metadata->object_id, metadata->key, metadata->location.offset, stored_size};
}

PublicationContext PublicationContext::of(const KestrumClient& client) {
    return {client.client_id(),     client.local_table(), client.metadata(), client.metadata_cache(),
            client.local_dram(),    client.segment(),     client.metrics(),  client.restore_requested()};
}

// The objects of the drain task's current take that have not ended their round yet: counted
// in the queue's in_flight_ until their round ends, or until the task's frame goes (a drain
// aborted at a wait), so waiting() never keeps objects nobody will publish.
class PublicationQueue::InFlight {
public:
    InFlight(PublicationQueue& q, std::uint64_t n) : q_(q), left_(n) {
        q_.in_flight_.fetch_add(n, std::memory_order_acq_rel);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        if (left_ == 0) return;
        q_.in_flight_.fetch_sub(left_, std::memory_order_acq_rel);
        q_.round_ended();
    }
    void done(std::uint64_t n) {
        left_ -= n;
        q_.in_flight_.fetch_sub(n, std::memory_order_acq_rel);
    }

private:
    PublicationQueue& q_;
    std::uint64_t left_;
};

PublicationQueue::PublicationQueue()
    : round_records_(env::KESTRUM_PUBLICATION_ROUND_RECORDS.get()),
      next_round_records_(round_records_.load()),
      backlog_records_(env::KESTRUM_PUBLICATION_BACKLOG_RECORDS.get()),
      backlog_bound_(backlog_records_.load()),
      round_end_(std::make_shared<runtime::Event>()) {}

void PublicationQueue::push(std::shared_ptr<PublicationQueue> self, runtime::Executor ex, const KestrumClient& client,
                            std::vector<StagedPut>& staged) {
    const bool start = self->queue_.append([&](std::vector<StagedPut>& queued) {
        queued.insert(queued.end(), std::make_move_iterator(staged.begin()), std::make_move_iterator(staged.end()));
        return true;
    });
    client.metrics()->publication_waiting_objects.set(static_cast<std::int64_t>(self->waiting()));
    // Busy: the drain task takes these with the next publication.
    if (!start) return;
    // The publisher was idle: this put wakes it. A refused start drops the task, and with it
    // its Busy, which marks the publisher idle again.
    Queue::Busy busy(std::shared_ptr<Queue>(self, &self->queue_));
    auto task = drain(self, PublicationContext::of(client), std::move(busy));
    client.runtime()->spawn_publication(std::move(ex), std::move(task));
}

std::uint64_t PublicationQueue::rounds() const { return queue_.rounds(); }

void PublicationQueue::set_bounds(std::uint64_t round_records, std::uint64_t backlog_records) {
    round_records_.store(std::max<std::uint64_t>(round_records, 1), std::memory_order_relaxed);
    backlog_records_.store(std::max<std::uint64_t>(backlog_records, 1), std::memory_order_relaxed);
    set_next_round(round_records_.load());
    round_ended();
}

void PublicationQueue::set_next_round(std::uint64_t records) {
    const auto full = round_records_.load(std::memory_order_relaxed);
    const auto backlog = backlog_records_.load(std::memory_order_relaxed);
    next_round_records_.store(records, std::memory_order_relaxed);
    // In long double: the settings may be as large as a u64 holds, and the product overflows.
    const auto scaled = static_cast<long double>(backlog) * static_cast<long double>(records) /
                        static_cast<long double>(full);
    backlog_bound_.store(std::max<std::uint64_t>(static_cast<std::uint64_t>(scaled), 1), std::memory_order_relaxed);
}

void PublicationQueue::restored() {
    if (unrestored_.exchange(0, std::memory_order_acq_rel) > 0) round_ended();
}

void PublicationQueue::round_ended() {
    std::shared_ptr<runtime::Event> ended;
    {
        std::lock_guard lock(round_mu_);
        ended = std::exchange(round_end_, std::make_shared<runtime::Event>());
    }
    ended->set();
}

runtime::Task<bool> PublicationQueue::room(std::shared_ptr<PublicationQueue> self,
                                           runtime::RequestDeadline deadline) {
    const auto patient_until = std::chrono::steady_clock::now() + deadline.remaining() / 2;
    const auto committed = self->committed_rounds_.load(std::memory_order_acquire);
    while (self->behind()) {
        if (std::chrono::steady_clock::now() >= patient_until &&
            self->committed_rounds_.load(std::memory_order_acquire) != committed &&
            self->waiting() < self->backlog_records_.load(std::memory_order_relaxed)) {
            co_return true;
        }
        auto next = next_round(self, deadline);
        if (!co_await std::move(next)) co_return !self->behind();
    }
    co_return true;
}

runtime::Task<bool> PublicationQueue::next_round(std::shared_ptr<PublicationQueue> self,
                                                 runtime::RequestDeadline deadline) {
    std::shared_ptr<runtime::Event> ended;
    {
        std::lock_guard lock(self->round_mu_);
        ended = self->round_end_;
    }
    // Looked at after taking the event: a round that ends from here on sets this very event.
    if (self->waiting() == 0 || deadline.is_expired()) co_return false;
    auto wait = runtime::run_until(runtime::deadline_after(deadline.remaining()), ended->wait());
    co_return co_await std::move(wait);
}

void PublicationQueue::note_round(std::chrono::steady_clock::duration took, bool failed) {
    const auto limit = env::redis_op_timeout();
    const auto bound = round_records_.load(std::memory_order_relaxed);
    auto next = next_round_records_.load(std::memory_order_relaxed);
    if (failed) {
        next = std::min(kMinRoundRecords, bound);
    } else if (took > limit / 4) {
        next = std::max(next / 2, std::min(kMinRoundRecords, bound));
    } else if (took < limit / 16) {
        next = std::min(next * 2, bound);
    }
    set_next_round(std::min(next, bound));
}

runtime::Task<void> PublicationQueue::drain(std::shared_ptr<PublicationQueue> self, PublicationContext ctx,
                                            Queue::Busy busy) {
    for (;;) {
        if (self->gather_next_.exchange(false, std::memory_order_acq_rel) &&
            ctx.metrics->local_objects_current.get() >= kGatheringMinObjects) {
            self->gathered_rounds_.fetch_add(1, std::memory_order_relaxed);
            auto gather = runtime::sleep_for(kStreamGathering);
            co_await std::move(gather);
        }
        std::vector<StagedPut> taken;
        if (!self->queue_.take(taken, busy)) {
            self->round_ended();
            co_return;
        }
        InFlight in_flight(*self, taken.size());
        // The objects in the order they were appended, in a list of this thread's own; the
        // emptied list goes back for the puts to append to.
        std::vector<StagedPut> staged(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        self->queue_.give_back(std::move(taken));
        // Consecutive rounds of at most round_records() objects each (fewer while Redis answers
        // slowly, note_round): a round of the whole backlog would keep Redis busy for as long
        // as the backlog is large, and once it nears the operation limit it fails as a whole
        // however healthy Redis is.
        for (std::size_t first = 0; first < staged.size();) {
            const auto n = std::min<std::size_t>(staged.size() - first,
                                                 self->next_round_records_.load(std::memory_order_relaxed));
            std::vector<StagedPut> round(std::make_move_iterator(staged.begin() + first),
                                         std::make_move_iterator(staged.begin() + first + n));
            first += n;
            auto largest = self->largest_round_.load(std::memory_order_relaxed);
            while (n > largest && !self->largest_round_.compare_exchange_weak(largest, n)) {
            }
            const auto began = std::chrono::steady_clock::now();
            auto publish = publish_staged_metadata(ctx, std::move(round));
            auto left_pending = co_await std::move(publish);
            self->note_round(std::chrono::steady_clock::now() - began, !left_pending.empty());
            if (left_pending.empty()) self->committed_rounds_.fetch_add(1, std::memory_order_acq_rel);
            // Counted as unrestored before they stop counting as in flight, so that the waiting
            // puts never see them missing.
            self->unrestored_.fetch_add(left_pending.size(), std::memory_order_acq_rel);
            in_flight.done(n);
            ctx.metrics->publication_waiting_objects.set(static_cast<std::int64_t>(self->waiting()));
            self->round_ended();
        }
    }
}

Error publication_behind_error(const PublicationQueue& queue, const std::string& key) {
    return Error(fmt::format(
        "metadata publication is behind: {} objects of this client still wait for Redis (bound {}); "
        "put of key {} gave up at its deadline",
        queue.waiting(), queue.backlog_records(), key));
}

runtime::Task<bool> wait_for_publication_room(ClientPtr client, runtime::RequestDeadline deadline) {
    auto queue = client->runtime()->publication_queue();
    if (!queue->behind()) co_return true;
    client->metrics()->put_publication_waits_total.inc();
    auto room = PublicationQueue::room(std::move(queue), std::move(deadline));
    co_return co_await std::move(room);
}

void publish_staged_metadata_async(runtime::Executor ex, const KestrumClient& client, std::vector<StagedPut>& staged) {
    if (staged.empty()) return;
    PublicationQueue::push(client.runtime()->publication_queue(), std::move(ex), client, staged);
}

void set_publication_pause(std::function<runtime::Task<void>()> pause) { publication_seam().set(std::move(pause)); }

runtime::Task<std::vector<local_objects::StagedObject>> publish_staged_metadata(
    PublicationContext ctx, std::vector<StagedPut> staged) {
    const auto now = model::now_ms();
    std::vector<local_objects::StagedObject> objects;
    objects.reserve(staged.size());
    for (const auto& s : staged) objects.push_back(s.staged_object());
    auto check = LocalObjectTable::pending_matching(ctx.local_table, std::move(objects), now);
    const auto matching = co_await std::move(check);
    std::vector<StagedPut> kept;
    kept.reserve(staged.size());
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (matching[i]) kept.push_back(std::move(staged[i]));
    }
    if (kept.empty()) co_return std::vector<local_objects::StagedObject>{};

    auto pause = publication_seam().pass();
    co_await std::move(pause);
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.reserve(kept.size());
    for (const auto& s : kept) items.emplace_back(s.metadata.clone(), s.redis_ttl_ms);
    auto commit = result_of(ctx.metadata->commit_objects(std::move(items)));
    auto outcomes = co_await std::move(commit);
    if (!outcomes) {
        // The objects stay pending and readable here; the client's restore task inserts the
        // records of this round's objects once Redis answers again, so the puts already
        // acknowledged do not stay invisible to other clients until they expire.
        std::vector<std::uint64_t> round;
        round.reserve(kept.size());
        for (const auto& s : kept) round.push_back(s.metadata->object_id);
        auto request = LocalObjectTable::request_republish(ctx.local_table, std::move(round));
        co_await std::move(request);
        KESTRUM_LOG_WARN(kTarget, "async metadata publish failed; keeping pending local objects",
                         log::field("client_id", ctx.client_id), log::field("items", kept.size()),
                         log::field("err", outcomes.error()));
        std::vector<local_objects::StagedObject> left;
        left.reserve(kept.size());
        for (const auto& s : kept) left.push_back(s.staged_object());
        co_return left;
    }
    // Applied and lost objects, settled in the table in one hold of its lock.
    const auto n = std::min(kept.size(), outcomes->size());
    std::vector<StagedPut*> applied, lost;
    std::vector<local_objects::StagedObject> applied_objects, lost_objects;
    for (std::size_t i = 0; i < n; ++i) {
        auto& s = kept[i];
        const auto& outcome = (*outcomes)[i];
        // A stale answer naming our own object means an earlier send of this very commit (a
        // resend after a failover, or a restore that came first) was applied: it is ours.
        if (outcome.is_applied() || outcome.current_object_id == s.metadata->object_id) {
            applied.push_back(&s);
            applied_objects.push_back(s.staged_object());
            continue;
        }
        KESTRUM_LOG_DEBUG(kTarget, "async immutable publish skipped because key already exists",
                          log::field("client_id", ctx.client_id), log::field("key", s.metadata->key),
                          log::field("staged_object_id", s.metadata->object_id),
                          log::field("existing_object_id", outcome.current_object_id));
        lost.push_back(&s);
        lost_objects.push_back(s.staged_object());
    }
    if (applied.empty() && lost.empty()) co_return std::vector<local_objects::StagedObject>{};
    auto settle = LocalObjectTable::settle_staged(ctx.local_table, std::move(applied_objects), std::move(lost_objects));
    auto settled = co_await std::move(settle);

    std::vector<StagedPut*> published;
    published.reserve(applied.size());
    for (std::size_t j = 0; j < applied.size(); ++j) {
        if (settled.published[j]) published.push_back(applied[j]);
    }
    if (!published.empty()) {
        auto cache = cache_published(ctx, std::move(published));
        co_await std::move(cache);
    }
    for (std::size_t j = 0; j < applied.size(); ++j) {
        if (settled.published[j]) continue;
        auto withdraw = withdraw_applied(ctx, std::move(applied[j]->metadata));
        co_await std::move(withdraw);
    }
    for (std::size_t j = 0; j < lost.size(); ++j) {
        if (!settled.taken[j]) continue;  // whoever changed the entry owns its slot
        auto release = release_taken_staged_object(ctx, lost[j]->metadata->object_id, std::move(*settled.taken[j]));
        co_await std::move(release);
    }
    co_return std::vector<local_objects::StagedObject>{};
}

runtime::Task<void> release_taken_staged_object(PublicationContext ctx, std::uint64_t object_id,
                                                local_objects::LocalObjectEntry taken) {
    const tier::Slot slot{ctx.local_dram->segment_id(), std::nullopt, taken.offset, taken.size};
    auto release = result_of(tier::LocalDramBackend::release_bound_object(ctx.local_dram, object_id, slot));
    auto released = co_await std::move(release);
    if (!released) {
        KESTRUM_LOG_WARN(kTarget, "failed to release pending local object",
                         log::field("object_id", object_id), log::field("offset", taken.offset),
                         log::field("size", taken.size), log::field("err", released.error()));
    }
    {
        auto& cache = *ctx.metadata_cache;
        auto guard = co_await cache.mu.lock();
        cache.value.objects.remove(taken.key);
    }
    ctx.metrics->local_objects_current.dec();
    if (released) {
        auto lower = account_local_release(ctx.segment, ctx.metrics, *released, taken.size);
        co_await std::move(lower);
    }
    ctx.metrics->set_local_dram_arena(ctx.local_dram->capacity_total(), ctx.local_dram->allocated_now());
}

}  // namespace kestrum::client
