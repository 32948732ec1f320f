#include "kestrum/client/write/put_batch_state.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <string>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::put";

// Adds `bytes` to a segment's `used` (saturating), or takes them off again (floor 0).
void count_used(std::uint64_t& used, std::uint64_t bytes, bool add) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    if (add) used = used > max - bytes ? max : used + bytes;
    else used = used > bytes ? used - bytes : 0;
}

runtime::Task<void> count_in_segment(ClientPtr client, std::uint64_t bytes, bool add) {
    if (bytes == 0) co_return;
    auto& segment = *client->segment();
    auto guard = co_await segment.mu.lock();
    count_used(segment.value.used, bytes, add);
}

void count_in_segment_now(const KestrumClient& client, std::uint64_t bytes, bool add) {
    if (bytes == 0) return;
    auto& segment = *client.segment();
    auto guard = segment.mu.lock_blocking();
    count_used(segment.value.used, bytes, add);
}

// The stored bytes of the staged objects (saturating).
std::uint64_t staged_bytes(const std::vector<StagedPut>& staged) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const auto& s : staged) total = total > max - s.stored_size ? max : total + s.stored_size;
    return total;
}

// The staged objects are in the table (`tracked`, in `order`): each new entry is counted, and
// the table entries own their slots from now on.
void tracked(const KestrumClient& client, const std::vector<StagedPut>& staged, const std::vector<std::size_t>& order,
             const std::vector<bool>& new_entries, PutBatchState* batch) {
    for (std::size_t j = 0; j < order.size(); ++j) {
        const auto& s = staged[order[j]];
        if (j < new_entries.size() && new_entries[j]) client.metrics()->local_objects_current.inc();
        if (s.index < batch->local_slots.size()) batch->local_slots[s.index].hand_over();
    }
}

// The records to track, in `order`: the staged records themselves, shared.
std::vector<model::SharedObjectMetadata> records_in(const std::vector<StagedPut>& staged,
                                                    const std::vector<std::size_t>& order) {
    std::vector<model::SharedObjectMetadata> out;
    out.reserve(order.size());
    for (const auto i : order) out.push_back(staged[i].metadata);
    return out;
}

// The records of the staged objects into the metadata cache (shared, not copied), whose lock
// the caller holds.
void cache_staged(cache::LocalMetadataCache& cache, const std::vector<StagedPut>& staged,
                  const std::vector<std::size_t>& order) {
    for (const auto i : order) {
        const auto& m = staged[i].metadata;
        cache.missing.remove(m->key);
        cache.objects.insert(m->key, m);
    }
}

// Each staged object counted in the batch, in the path metrics (all of them at once) and
// answered.
void answer_staged(const KestrumClient& client, const std::vector<StagedPut>& staged,
                   const std::vector<std::size_t>& order, PutBatchState* batch) {
    std::uint64_t bytes = 0;
    for (const auto i : order) {
        const auto& s = staged[i];
        ++batch->committed;
        batch->bytes += s.stored_size;
        bytes += s.stored_size;
        KESTRUM_LOG_DEBUG(kTarget, "put committed locally", log::field("client_id", client.client_id()),
                          log::field("key", s.metadata->key), log::field("bytes", s.stored_size));
        batch->results[s.index] = model::PutAck{s.metadata->key, s.metadata->object_id, s.metadata->version};
    }
    if (!order.empty()) client.metrics()->record_put_paths("local", order.size(), bytes);
}

// The local finish of a whole batch, in local_finish_order: each object counted in the
// segment, tracked as pending, cached, counted in the batch and answered. The shared state is
// taken once per batch, not once per object: the segment's `used` grows by the batch's bytes
// under one lock, every entry is tracked (and the cache-only copies of its key taken out) in
// one hold of the table's lock, the gauges are set once and the cache takes every record under
// one lock. The objects keep their order, so a key staged twice ends with its first object in
// the table and the cache. Hands the staged objects back for their publication.
runtime::Task<std::vector<StagedPut>> finish_batch_locally(ClientPtr client, std::vector<StagedPut> staged,
                                                           PutBatchState* batch) {
    const auto order = local_finish_order(staged);
    const std::uint64_t bytes = staged_bytes(staged);
    auto count = count_in_segment(client, bytes, true);
    co_await std::move(count);
    std::optional<local_objects::TrackedBatch> done;
    std::exception_ptr failed;
    try {
        auto track = local_objects::LocalObjectTable::track_pending(client->local_table(), records_in(staged, order));
        done = co_await std::move(track);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // Nothing was tracked: the slot owners give the slots back, so stop counting them.
        auto uncount = count_in_segment(client, bytes, false);
        co_await std::move(uncount);
        std::rethrow_exception(failed);
    }
    tracked(*client, staged, order, done->new_entries, batch);
    if (!done->copies.empty()) {
        auto release = release_cache_only_entries(client, std::move(done->copies));
        co_await std::move(release);
    }
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(segment.value.used));
    }
    client->refresh_local_arena_metrics();
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        cache_staged(cache.value, staged, order);
    }
    answer_staged(*client, staged, order, batch);
    co_return staged;
}

runtime::Task<void> finish_and_publish(ClientPtr client, std::vector<StagedPut> staged, PutBatchState* batch) {
    auto finish = finish_batch_locally(client, std::move(staged), batch);
    auto finished = co_await std::move(finish);
    auto ex = co_await boost::asio::this_coro::executor;
    publish_staged_metadata_async(ex, *client, finished);
}
}  // namespace

PutBatchState put_batch_state(std::size_t n) {
    PutBatchState batch;
    batch.results.resize(n);
    batch.local_slots.resize(n);
    return batch;
}

runtime::Task<void> finish_staged_local_puts(ClientPtr client, std::vector<StagedPut> staged, PutBatchState* batch) {
    if (staged.empty()) co_return;
    // A task of its own, joined even when the put is cancelled, so that a half-finished batch is
    // always finished; it runs on the put's context, which needs no other thread woken.
    const auto own = co_await boost::asio::this_coro::executor;
    auto finishing = runtime::TaskHandle::spawn_on(runtime::caller_strand(own),
                                                   finish_and_publish(std::move(client), std::move(staged), batch));
    auto joining = runtime::join_even_if_cancelled(std::move(finishing));
    co_await std::move(joining);
}

HeldPublication::HeldPublication(runtime::Executor ex, ClientPtr client, std::vector<StagedPut> staged)
    : ex_(std::move(ex)), client_(std::move(client)), staged_(std::move(staged)) {}

HeldPublication& HeldPublication::operator=(HeldPublication&& other) noexcept {
    if (this != &other) {
        start();
        ex_ = std::move(other.ex_);
        client_ = std::move(other.client_);
        staged_ = std::move(other.staged_);
        other.ex_.reset();
        other.client_.reset();
        other.staged_.clear();
    }
    return *this;
}

HeldPublication::~HeldPublication() {
    start();
}

void HeldPublication::start() {
    if (!client_) return;
    const auto client = std::move(client_);
    client_.reset();
    try {
        publish_staged_metadata_async(*ex_, *client, staged_);
    } catch (...) {
        // Only an allocation can fail here. As when Redis refuses a publication, the objects stay
        // pending and readable here, and the maintenance loop's restore inserts their records.
        client->restore_requested()->store(true);
        KESTRUM_LOG_WARN(kTarget, "async metadata publish failed; keeping pending local objects",
                         log::field("client_id", client->client_id()), log::field("items", staged_.size()),
                         log::field("err", to_error(std::current_exception())));
    }
    staged_.clear();
}

void finish_staged_local_puts_here(runtime::Runtime& runtime, const ClientPtr& client,
                                   std::vector<StagedPut> staged, PutBatchState* batch,
                                   HeldPublication* held) {
    if (staged.empty()) return;
    // The same steps as finish_batch_locally, each lock taken with lock_blocking.
    const auto order = local_finish_order(staged);
    const std::uint64_t bytes = staged_bytes(staged);
    count_in_segment_now(*client, bytes, true);
    local_objects::TrackedBatch done;
    try {
        done = local_objects::LocalObjectTable::track_pending_now(client->local_table(), records_in(staged, order));
    } catch (...) {
        count_in_segment_now(*client, bytes, false);
        throw;
    }
    tracked(*client, staged, order, done.new_entries, batch);
    // A cache-only copy is rare beside a put: its release (which may wait for the backend's
    // worker) runs on the runtime.
    if (!done.copies.empty()) runtime.block_on(release_cache_only_entries(client, std::move(done.copies)));
    {
        auto& segment = *client->segment();
        auto guard = segment.mu.lock_blocking();
        client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(segment.value.used));
    }
    client->refresh_local_arena_metrics();
    {
        auto& cache = *client->metadata_cache();
        auto guard = cache.mu.lock_blocking();
        cache_staged(cache.value, staged, order);
    }
    answer_staged(*client, staged, order, batch);
    // The batch's publication, which the put does not wait for: appended to the client's
    // publisher, which only an idle publisher's first item wakes.
    if (held != nullptr) {
        *held = HeldPublication(runtime.home_context().get_executor(), client, std::move(staged));
        return;
    }
    publish_staged_metadata_async(runtime.home_context().get_executor(), *client, staged);
}

PutProgress begin_put_batch(const KestrumClient& client, std::size_t n) {
    PutProgress p;
    p.start = std::chrono::steady_clock::now();
    client.metrics()->put_total.inc_by(n);
    p.now = model::now_ms();
    p.batch = put_batch_state(n);
    p.staged.reserve(n);
    return p;
}

std::vector<Result<model::PutAck>> end_put_batch(const KestrumClient& client, PutProgress& progress,
                                                 std::string_view summary) {
    auto& batch = progress.batch;
    const auto n = batch.results.size();
    auto out = take_put_results(client, batch);
    const auto elapsed_us = elapsed_us_since(progress.start);
    client.metrics()->record_put(batch.bytes, elapsed_us);
    // An item whose key was stored already is acknowledged with the stored object (objects are
    // immutable: the first put of a key wins) and is counted apart, neither stored nor failed.
    const auto failed = static_cast<std::uint64_t>(
        std::count_if(out.begin(), out.end(), [](const Result<model::PutAck>& r) { return !r.ok(); }));
    const auto acknowledged = n - failed;
    const auto already_stored = acknowledged > batch.committed ? acknowledged - batch.committed : 0;
    KESTRUM_LOG_INFO(kTarget, summary, log::field("client_id", client.client_id()), log::field("items", n),
                     log::field("committed", batch.committed), log::field("already_stored", already_stored),
                     log::field("failed", failed),
                     log::field("bytes", batch.bytes), log::field("elapsed_us", elapsed_us),
                     log::field("throughput_mib_s", throughput_mib_s(batch.bytes, elapsed_us)));
    return out;
}

std::vector<Result<model::PutAck>> publication_behind_batch(const KestrumClient& client,
                                                            const std::vector<std::string_view>& keys,
                                                            std::string_view summary) {
    auto progress = begin_put_batch(client, keys.size());
    const auto& queue = *client.runtime()->publication_queue();
    KESTRUM_LOG_WARN(kTarget, "put failed: metadata publication is behind",
                     log::field("client_id", client.client_id()), log::field("items", keys.size()), log::field("waiting", queue.waiting()),
                     log::field("bound", queue.backlog_records()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        progress.batch.results[i] = publication_behind_error(queue, std::string(keys[i]));
    }
    return end_put_batch(client, progress, summary);
}

std::vector<std::size_t> local_finish_order(const std::vector<StagedPut>& staged) {
    const auto n = staged.size();
    const auto key_of = [&staged](std::size_t i) -> const std::string& { return staged[i].metadata->key; };
    // Positions sorted by key, equal keys in input order: every position after the first of its
    // key is a later copy. Sorting keeps the work per batch, with no allocation per item.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = key_of(a).compare(key_of(b));
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<bool> later_copy(n, false);
    for (std::size_t j = 1; j < n; ++j) {
        if (key_of(order[j]) == key_of(order[j - 1])) later_copy[order[j]] = true;
    }
    order.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (later_copy[i]) order.push_back(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!later_copy[i]) order.push_back(i);
    }
    return order;
}

std::vector<Result<model::PutAck>> take_put_results(const KestrumClient& client, PutBatchState& batch) {
    std::vector<Result<model::PutAck>> out;
    out.reserve(batch.results.size());
    for (auto& r : batch.results) {
        if (r) {
            if (!r->ok()) client.metrics()->put_failed_total.inc();
            out.push_back(std::move(*r));
        } else {
            client.metrics()->put_failed_total.inc();
            out.push_back(Error("internal: missing put result"));
        }
    }
    return out;
}

std::uint64_t record_ttl_ms(std::uint64_t ttl_ms) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return ttl_ms > kMax - kRecordGraceMs ? kMax : ttl_ms + kRecordGraceMs;
}

}  // namespace kestrum::client
