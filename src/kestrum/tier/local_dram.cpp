/*
 * Hands out ranges of one memory arena, pairing an allocator that knows which offsets are taken
 * with a store that binds object ids to the bytes there. A slot is reserved, written under an
 * object id and read by that id; to end it, the object is retired, its readers drain, the
 * retirement is finished, and only then does the range go back to the allocator. Freeing refuses a
 * range the store still reports in use, so that order is binding. Two atomic counters follow the
 * allocator's answers outside its lock. The forms ending in `_now` do the same work by blocking
 * the thread instead of suspending a coroutine.
 */
#include "kestrum/tier/local_dram.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/tier/scatter_copy.hpp"
#include "kestrum/transport/caller_copy.hpp"

namespace kestrum::tier {

namespace {
constexpr std::string_view kTarget = "kestrum::tier::local_dram";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The size rounded up to a multiple of 64 (0 stays 0), saturating.
std::uint64_t round_up_64(std::uint64_t size) {
    // Adding 63 to a size this large would wrap to a tiny number, so the result stops at the
    // largest multiple of 64 that fits.
    if (size > kU64Max - 63) return kU64Max & ~std::uint64_t{63};
    // Adding 63 and clearing the low six bits rounds up: 65 becomes 128, while 64 stays 64.
    return (size + 63) & ~std::uint64_t{63};
}

// The arena bytes a slot of `size` holds: an empty object still takes the allocator's smallest
// range (64 bytes), so that every slot has an offset of its own.
std::uint64_t held_size(std::uint64_t size) { return size == 0 ? 1 : size; }

void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    auto cur = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads `cur`, so the clamped difference is recomputed from the fresh
    // value on each try. Taking 150 from a counter at 100 stores 0 instead of wrapping.
    while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
    }
}

// Frees a retired object's slot once its readers are gone. Holds everything it uses, so it
// completes whether or not anybody waits for it.
runtime::Task<void> release_worker(std::shared_ptr<LocalDramBackend> backend, Slot slot, std::uint64_t object_id,
                                   transport::RetiredLocalObject retired, bool deferred,
                                   std::shared_ptr<std::optional<Error>> outcome,
                                   std::chrono::milliseconds quarantine) {
    try {
        co_await retired.wait_until_unused();
        // Must come between the wait and the free: until the retirement is finished the store
        // counts the range as in use, and free_quarantined would throw.
        co_await backend->store().finish_retirement(object_id, slot.offset, slot.size);
        co_await backend->free_quarantined(slot, quarantine);
        if (deferred) {
            KESTRUM_LOG_DEBUG(kTarget, "released deferred local DRAM slot",
                              log::field("object_id", object_id), log::field("offset", slot.offset),
                              log::field("size", slot.size));
        }
    } catch (const Error& e) {
        // Nobody waits for a deferred release, so the log is where its error shows up. A release
        // that is waited for gets the error through `outcome` instead.
        if (deferred) {
            KESTRUM_LOG_WARN(kTarget, "failed to release deferred local DRAM slot",
                             log::field("object_id", object_id), log::field("offset", slot.offset),
                             log::field("size", slot.size), log::field("err", e));
        }
        *outcome = e;
    }
}

// Gives back a slot whose put ended before the table took it: retires the object bound in it,
// if any, else frees the reserved range.
runtime::Task<void> give_back_slot(std::shared_ptr<LocalDramBackend> backend, Slot slot, std::uint64_t object_id) {
    try {
        auto release = LocalDramBackend::release_bound_object(backend, object_id, slot);
        // Only NotBound leaves the range for this task to free. After Released it is already free,
        // and after Deferred the release worker frees it once the readers finish, so freeing here
        // as well would be a second free.
        if (co_await std::move(release) == ReleaseOutcome::NotBound) co_await backend->free(slot);
        KESTRUM_LOG_DEBUG(kTarget, "gave back the local DRAM slot of an unfinished put",
                          log::field("object_id", object_id), log::field("offset", slot.offset),
                          log::field("size", slot.size));
    } catch (const Error& e) {
        // This runs as a spawned task with no caller to rethrow to, so an Error ends here as a
        // warning.
        KESTRUM_LOG_WARN(kTarget, "failed to give back the local DRAM slot of an unfinished put",
                         log::field("object_id", object_id), log::field("offset", slot.offset),
                         log::field("size", slot.size), log::field("err", e));
    }
}
}  // namespace

OwnedLocalSlot::OwnedLocalSlot(std::shared_ptr<LocalDramBackend> backend, Slot slot, std::uint64_t object_id,
                               runtime::Executor ex)
    : backend_(std::move(backend)), slot_(std::move(slot)), object_id_(object_id), ex_(std::move(ex)) {}

// A non-null `backend_` is what marks a slot as owned. The source ends up null, so its own
// give_back does nothing and the range has a single owner.
OwnedLocalSlot::OwnedLocalSlot(OwnedLocalSlot&& o) noexcept
    : backend_(std::move(o.backend_)), slot_(std::move(o.slot_)), object_id_(o.object_id_), ex_(std::move(o.ex_)) {
    o.backend_.reset();
}

OwnedLocalSlot& OwnedLocalSlot::operator=(OwnedLocalSlot&& o) noexcept {
    // Without this check a self-move would give back the very slot the object is meant to keep.
    if (this != &o) {
        // Has to run before the members are overwritten, since it needs the old backend, slot, id
        // and executor to return the range held so far.
        give_back();
        backend_ = std::move(o.backend_);
        o.backend_.reset();
        slot_ = std::move(o.slot_);
        object_id_ = o.object_id_;
        ex_ = std::move(o.ex_);
    }
    return *this;
}

void OwnedLocalSlot::give_back() {
    if (!backend_) return;
    // The exchange clears ownership as the task is created, so a second call returns early. The
    // task holds its own reference to the backend and can outlive this object.
    runtime::TaskHandle::spawn(ex_, give_back_slot(std::exchange(backend_, nullptr), std::move(slot_), object_id_));
}

std::string_view to_string(ReleaseOutcome o) {
    switch (o) {
        case ReleaseOutcome::NotBound: return "NotBound";
        case ReleaseOutcome::Released: return "Released";
        case ReleaseOutcome::Deferred: return "Deferred";
    }
    return "Unknown";
}

LocalDramBackend::LocalDramBackend(model::SegmentId segment_id, std::uint64_t capacity,
                                   std::chrono::milliseconds reuse_quarantine,
                                   std::shared_ptr<runtime::TimeSource> clock, transport::LocalStore store)
    : segment_id_(std::move(segment_id)),
      capacity_(capacity),
      allocator_(capacity, reuse_quarantine, std::move(clock)),
      store_(std::move(store)) {}

std::shared_ptr<LocalDramBackend> LocalDramBackend::create(model::SegmentId segment_id, std::uint64_t capacity,
                                                           bool pinned) {
    // An unpinned arena keeps a zero quarantine, and the setting is read only for a pinned one.
    std::chrono::milliseconds quarantine{0};
    if (pinned) {
        auto ms = env::KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS.get();
        constexpr std::uint64_t kMaxMs = 9'000'000'000'000ULL;  // far beyond any run; fits the duration
        quarantine = std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMaxMs ? kMaxMs : ms));
    }
    return create_with(std::move(segment_id), capacity, pinned, quarantine, runtime::system_time());
}

std::shared_ptr<LocalDramBackend> LocalDramBackend::create_with(model::SegmentId segment_id, std::uint64_t capacity,
                                                                bool pinned, std::chrono::milliseconds reuse_quarantine,
                                                                std::shared_ptr<runtime::TimeSource> clock) {
    // Store and allocator are built with the same capacity, because offsets reserved from one are
    // used as positions in the other.
    auto store = transport::LocalStore::create(capacity, pinned);
    return std::make_shared<LocalDramBackend>(std::move(segment_id), capacity, reuse_quarantine, std::move(clock),
                                              std::move(store));
}

std::string LocalDramBackend::debug() const {
    return fmt::format(
        "LocalDramBackend {{ segment_id: {}, capacity: {}, used: {}, allocated: {}, allocator: OffsetAllocator, "
        "store: {} }}",
        segment_id_.debug(), capacity_, used_now(), allocated_now(), store_);
}

runtime::Task<std::uint64_t> LocalDramBackend::capacity_used() { co_return used_now(); }

runtime::Task<std::optional<Slot>> LocalDramBackend::reserve(ReserveRequest request) {
    std::optional<std::uint64_t> offset;
    {
        // The guard's scope ends before the counters change, so for a moment they can trail the
        // allocator. They are atomics and need no lock.
        auto guard = co_await allocator_mu_.lock();
        offset = allocator_.reserve(held_size(request.size));
    }
    co_return reserved_slot(offset, request.size);
}

std::uint64_t LocalDramBackend::arena_bytes(std::uint64_t size) { return round_up_64(held_size(size)); }

// How many more bytes must be freed before `size` fits, given `claimed` bytes promised to others
// and `freeing` bytes on their way out. With capacity 1024, 960 allocated, 128 freeing, 128
// claimed and a size of 100: held is 832, unheld 192, needed 128 + 128 = 256, so the shortfall is
// 64. It counts bytes, not contiguous space, so 0 does not promise that a reserve succeeds.
std::uint64_t LocalDramBackend::shortfall_after(std::uint64_t size, std::uint64_t claimed,
                                                std::uint64_t freeing) const {
    const auto allocated = allocated_now();
    // Both subtractions stop at 0, because the inputs may be out of step with the counter and an
    // unsigned difference would wrap.
    const auto held = allocated > freeing ? allocated - freeing : 0;
    const auto unheld = capacity_ > held ? capacity_ - held : 0;
    const auto needed = arena_bytes(size) + claimed;
    return needed > unheld ? needed - unheld : 0;
}

std::optional<Slot> LocalDramBackend::reserve_now(const ReserveRequest& request) {
    std::optional<std::uint64_t> offset;
    {
        auto guard = allocator_mu_.lock_blocking();
        offset = allocator_.reserve(held_size(request.size));
    }
    return reserved_slot(offset, request.size);
}

// Turns the allocator's answer into a slot and counts it; without an offset nothing is counted.
// `used_` grows by the requested size and `allocated_` by the rounded one: a size of 100 adds 100
// and 128, an empty object 0 and 64. The slot keeps the requested size, from which the free later
// derives the same amounts.
std::optional<Slot> LocalDramBackend::reserved_slot(std::optional<std::uint64_t> offset, std::uint64_t size) {
    if (!offset) return std::nullopt;
    used_.fetch_add(size, std::memory_order_relaxed);
    allocated_.fetch_add(round_up_64(held_size(size)), std::memory_order_relaxed);
    return Slot{segment_id_, std::nullopt, *offset, size};
}

runtime::Task<void> LocalDramBackend::free(Slot slot) { co_await free_quarantined(std::move(slot), {}); }

runtime::Task<void> LocalDramBackend::free_quarantined(Slot slot, std::chrono::milliseconds quarantine) {
    const std::uint64_t held = held_size(slot.size);
    // Makes sure the end of the range, offset plus held bytes, cannot wrap around before the store
    // and allocator see it.
    if (slot.offset > kU64Max - held) throw Error("local arena offset overflow");
    // The store's lock is released before the allocator's is taken; never both at once.
    if (co_await store_.range_in_use(slot.offset, held)) {
        throw make_error("cannot free local DRAM slot ({}, {}) while an object is bound or retiring", slot.offset,
                         slot.size);
    }
    bool accepted = false;
    {
        auto guard = co_await allocator_mu_.lock();
        // The allocator gets the held size, as it did on reserve, so an empty slot is freed with 1
        // rather than 0.
        accepted = allocator_.free(slot.offset, held, quarantine);
    }
    account_free(slot, accepted);
}

// The blocking twin of free, with no quarantine: the same overflow check, then the store's check,
// then the allocator's lock.
void LocalDramBackend::free_now(const Slot& slot) {
    const std::uint64_t held = held_size(slot.size);
    if (slot.offset > kU64Max - held) throw Error("local arena offset overflow");
    if (store_.range_in_use_now(slot.offset, held)) {
        throw make_error("cannot free local DRAM slot ({}, {}) while an object is bound or retiring", slot.offset,
                         slot.size);
    }
    bool accepted = false;
    {
        auto guard = allocator_mu_.lock_blocking();
        accepted = allocator_.free(slot.offset, held, {});
    }
    account_free(slot, accepted);
}

// The counters drop only when the allocator took the range back. A repeated free therefore leaves
// them alone instead of subtracting the same slot twice.
void LocalDramBackend::account_free(const Slot& slot, bool accepted) {
    if (accepted) {
        saturating_sub(used_, slot.size);
        saturating_sub(allocated_, round_up_64(held_size(slot.size)));
    } else {
        KESTRUM_LOG_DEBUG(kTarget, "local DRAM free ignored: slot already free (double-free guarded)",
                          log::field("offset", slot.offset), log::field("size", slot.size));
    }
}

runtime::Task<void> LocalDramBackend::write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) {
    co_await store_.insert(object_id, slot.offset, std::move(payload));
}

runtime::Task<void> LocalDramBackend::write_slice(std::uint64_t object_id, Slot slot,
                                                  std::shared_ptr<const Bytes> bytes) {
    co_await store_.insert_slice(object_id, slot.offset, std::move(bytes));
}

runtime::Task<void> LocalDramBackend::write_gathered(std::uint64_t object_id, Slot slot,
                                                     std::vector<MemRegion> regions, std::uint64_t stored_size) {
    co_await store_.insert_gathered_from_caller(object_id, slot.offset, std::move(regions), stored_size);
}

bool LocalDramBackend::write_gathered_now(std::uint64_t object_id, const Slot& slot,
                                          const std::vector<MemRegion>& regions, std::uint64_t stored_size) {
    return store_.insert_gathered_from_caller_now(object_id, slot.offset, regions, stored_size);
}

// The object is looked up by id alone, so the slot argument goes unused here; an id the store does
// not have is an error.
runtime::Task<Bytes> LocalDramBackend::read_cloned(std::uint64_t object_id, Slot) {
    auto bytes = co_await store_.get_cloned(object_id);
    if (!bytes) throw make_error("local object {} missing from arena", object_id);
    co_return std::move(*bytes);
}

runtime::Task<std::uint64_t> LocalDramBackend::read_into(std::uint64_t object_id, Slot, std::uint64_t dst,
                                                         std::uint64_t dst_len) {
    // The store copies with the caller-aware copy, so a device destination works.
    co_return co_await store_.copy_into(object_id, dst, dst_len);
}

runtime::Task<std::uint64_t> LocalDramBackend::read_into_scatter(std::uint64_t object_id, Slot,
                                                                 std::vector<MemRegion> regions) {
    // Scattered straight from the arena under a lease, which keeps the bytes in place while the
    // copy (shared with the job, which may run on the blocking pool) reads them.
    auto held = co_await store_.leased_object_ref(object_id);
    if (!held) throw make_error("local object {} missing from arena", object_id);
    // Read before the lease is moved into shared ownership on the next line.
    const std::uint64_t len = held->len();
    auto lease = std::make_shared<transport::LeasedObjectRef>(std::move(*held));
    auto scatter = [lease, regions = std::move(regions)] {
        return scatter_copy_payload(lease->ptr(), lease->len(), regions);
    };
    co_return co_await transport::run_caller_copy(len, std::move(scatter));
}

runtime::Task<std::optional<MemRegion>> LocalDramBackend::object_ref(std::uint64_t object_id) {
    co_return co_await store_.object_ref(object_id);
}

runtime::Task<ReleaseOutcome> LocalDramBackend::release_bound_object(std::shared_ptr<LocalDramBackend> backend,
                                                                     std::uint64_t object_id, Slot slot,
                                                                     std::chrono::milliseconds quarantine) {
    Slot owned = std::move(slot);
    // Yields nothing unless this id is bound at exactly this range, so a stale release cannot
    // retire an object that lives elsewhere.
    auto retired = co_await backend->store_.retire_matching(object_id, owned.offset, owned.size);
    if (!retired) co_return ReleaseOutcome::NotBound;
    // Sampled before `retired` is moved into the worker; it decides whether the caller waits or
    // gets Deferred at once.
    const bool deferred = retired->has_readers();
    // Shared with the worker, which may still write to it after this coroutine has returned or
    // been cancelled.
    auto outcome = std::make_shared<std::optional<Error>>();
    // The worker runs on the caller's own context: it needs no other thread, and one started on
    // the runtime's next context would cost each release two thread hand-offs (there and back).
    auto ex = co_await runtime::asio::this_coro::executor;
    auto worker = release_worker(backend, owned, object_id, std::move(*retired), deferred, outcome, quarantine);
    auto handle = runtime::TaskHandle::spawn_on(ex, std::move(worker));
    if (deferred) co_return ReleaseOutcome::Deferred;
    // If this wait is cancelled, the worker still runs to its end on its own.
    co_await handle.join();
    // The worker stores an Error in `outcome` itself, so a failure on the handle is some other
    // kind of exception; it is rethrown as an Error with context.
    if (auto failure = handle.failure()) {
        throw make_error("local DRAM release worker failed: {}", to_error(failure).message());
    }
    if (*outcome) throw **outcome;
    co_return ReleaseOutcome::Released;
}

ReleaseOutcome LocalDramBackend::release_bound_object_now(const std::shared_ptr<LocalDramBackend>& backend,
                                                          std::uint64_t object_id, const Slot& slot,
                                                          const runtime::Executor& ex) {
    auto retired = backend->store_.retire_matching_now(object_id, slot.offset, slot.size);
    if (!retired) return ReleaseOutcome::NotBound;
    // With readers left, finishing here would mean blocking the thread until they end, so a worker
    // takes over and the caller gets Deferred.
    if (retired->has_readers()) {
        // The last reader's end frees it, on `ex`, as release_bound_object's worker does.
        auto outcome = std::make_shared<std::optional<Error>>();
        runtime::TaskHandle::spawn_on(ex, release_worker(backend, slot, object_id, std::move(*retired), true, outcome,
                                                         std::chrono::milliseconds{0}));
        return ReleaseOutcome::Deferred;
    }
    // No readers remain, so both steps run inline. The retirement is finished first because
    // free_now throws while the range is still retiring.
    backend->store_.finish_retirement_now(object_id, slot.offset, slot.size);
    backend->free_now(slot);
    return ReleaseOutcome::Released;
}

}  // namespace kestrum::tier
