#include "kestrum/transport/local_store.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <variant>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/adaptive_mutex.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/pinned_host_arena.hpp"
#include "kestrum/transport/heap_arena.hpp"
#include "kestrum/transport/streaming_copy.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport {

namespace {
constexpr std::string_view kTarget = "kestrum::transport::local_store";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
}  // namespace

namespace detail {

// The arena: a zero-filled anonymous mapping or a pinned block, both of at least the capacity.
struct LocalArena {
    std::variant<HeapArena, cuda::PinnedHostArena> memory;
    std::uint8_t* base = nullptr;
    std::uint64_t capacity = 0;
};

// One bound object. `lease` is a write-once cell, filled on the object's first lease.
struct LocalObject {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::shared_ptr<ObjectLease> lease;
};

struct RangeEntry {
    std::uint64_t len = 0;
    std::uint64_t object_id = 0;
};

// A write whose bytes are being copied with no lock held. `done` is created by the first
// writer that has to wait for it and set once the write has bound its object or given up.
struct WriteInProgress {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::optional<std::uint64_t> object_id;
    std::shared_ptr<runtime::Event> done;
};

// What a write checks its range against; the error texts name the operation.
enum class WriteKind { Write, Bind, ZeroFill };

std::string_view out_of_bounds_name(WriteKind kind) {
    switch (kind) {
        case WriteKind::Write: return "write";
        case WriteKind::Bind: return "bind";
        case WriteKind::ZeroFill: return "zero-fill";
    }
    return "write";
}

// Everything behind the store's lock, plus the arena (fixed after creation). The lock is held
// only for lookups and bookkeeping, never across a wait or a byte copy: threads writing or
// reading at once meet on it twice per object for a moment each, so it retries briefly before
// it sleeps (runtime::AdaptiveMutex).
struct LocalStoreShared {
    runtime::AdaptiveMutex mu;
    LocalArena arena;
    bool pinned = false;

    std::unordered_map<std::uint64_t, LocalObject> objects;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> retiring;  // id -> (offset, len)
    std::map<std::uint64_t, RangeEntry> ranges;  // offset -> (len, id), bound or retiring, non-empty
    // Writes in progress: non-empty ones by offset (their ranges never overlap each other),
    // and those that bind an object by its id.
    std::map<std::uint64_t, std::shared_ptr<WriteInProgress>> writing;
    std::unordered_map<std::uint64_t, std::shared_ptr<WriteInProgress>> writing_ids;
    // Ranges an unfinished outside transfer may still write (fence id -> [offset, end)).
    std::uint64_t next_fence_id = 1;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> fences;
    LocalStore::WritePause write_pause;
    std::atomic<bool> write_pause_set{false};  // spares writes the lock and the call when unset

    std::uint64_t base_addr() const { return reinterpret_cast<std::uint64_t>(arena.base); }

    // The end of [offset, offset + len).
    static std::uint64_t range_end(std::uint64_t offset, std::uint64_t len) {
        if (len > kU64Max - offset) throw Error("local arena offset overflow");
        return offset + len;
    }

    // The first entry of `map` (offset -> something with a length) that satisfies
    // s < end && offset < s + l: at most the last entry starting before offset and the first one
    // starting at or after it.
    template <class Map, class LenOf>
    static typename Map::const_iterator find_overlap_in(const Map& map, std::uint64_t offset, std::uint64_t end,
                                                        LenOf len_of) {
        auto it = map.lower_bound(offset);
        if (it != map.begin()) {
            auto prev = std::prev(it);
            if (prev->first < end && offset < prev->first + len_of(prev->second)) return prev;
        }
        if (it != map.end() && it->first < end && offset < it->first + len_of(it->second)) return it;
        return map.end();
    }

    std::map<std::uint64_t, RangeEntry>::const_iterator find_overlap(std::uint64_t offset, std::uint64_t end) const {
        return find_overlap_in(ranges, offset, end, [](const RangeEntry& e) { return e.len; });
    }

    std::shared_ptr<WriteInProgress> overlapping_write(std::uint64_t offset, std::uint64_t end) const {
        auto it = find_overlap_in(writing, offset, end, [](const auto& w) { return w->len; });
        return it == writing.end() ? nullptr : it->second;
    }

    // A fenced range that overlaps the non-empty [offset, end), if any.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> fenced_overlap(std::uint64_t offset,
                                                                          std::uint64_t end) const {
        for (const auto& [id, range] : fences) {
            if (range.first < end && offset < range.second) return range;
        }
        return std::nullopt;
    }

    // Checks a write of [offset, offset + len), binding `id` when given, in the order: offset
    // overflow, arena bounds, id bound or retiring, range overlapping a bound or retiring object,
    // range overlapping a fence. Throws the failed check's error. Returns the write in progress that must end first (the
    // same id, or an overlapping range), or null when the write may go ahead.
    std::shared_ptr<WriteInProgress> check_write(WriteKind kind, std::uint64_t offset, std::uint64_t len,
                                                 std::optional<std::uint64_t> id) const {
        const std::uint64_t end = range_end(offset, len);
        if (end > arena.capacity) {
            throw make_error("local arena {} out of bounds: end={} capacity={}", out_of_bounds_name(kind), end,
                             arena.capacity);
        }
        if (id) {
            if (objects.contains(*id)) throw make_error("local object {} is already bound", *id);
            if (retiring.contains(*id)) throw make_error("local object {} is still retiring", *id);
            if (auto it = writing_ids.find(*id); it != writing_ids.end()) return it->second;
        }
        if (offset == end) return nullptr;
        auto hit = find_overlap(offset, end);
        if (hit != ranges.end()) {
            throw make_error("local arena range [{}, {}) overlaps bound object {} range [{}, {})", offset, end,
                             hit->second.object_id, hit->first, hit->first + hit->second.len);
        }
        if (auto fence = fenced_overlap(offset, end)) {
            throw make_error("local arena range [{}, {}) overlaps an unfinished transfer into [{}, {})", offset, end,
                             fence->first, fence->second);
        }
        return overlapping_write(offset, end);
    }

    void bind(std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
        objects.emplace(id, LocalObject{offset, len, nullptr});
        if (len > 0) ranges.emplace(offset, RangeEntry{len, id});
    }

    // A lease on the bound object `id`, its record created on first use; none when the object
    // is not bound.
    static std::optional<LeasedObjectRef> lease_bound(const std::shared_ptr<LocalStoreShared>& s, std::uint64_t id) {
        std::lock_guard lock(s->mu);
        return lease_bound_locked(s, id);
    }

    // lease_bound of every id under one hold of the lock; none when one is not bound.
    static std::optional<std::vector<LeasedObjectRef>> lease_many_bound(const std::shared_ptr<LocalStoreShared>& s,
                                                                       const std::vector<std::uint64_t>& ids) {
        std::vector<LeasedObjectRef> leases;
        leases.reserve(ids.size());
        {
            std::lock_guard lock(s->mu);
            for (const auto id : ids) {
                auto lease = lease_bound_locked(s, id);
                if (!lease) break;
                leases.push_back(std::move(*lease));
            }
        }
        // Leases taken before a missing object are dropped here, with the lock released.
        if (leases.size() != ids.size()) return std::nullopt;
        return leases;
    }

    static std::optional<LeasedObjectRef> lease_bound_locked(const std::shared_ptr<LocalStoreShared>& s,
                                                             std::uint64_t id) {
        auto it = s->objects.find(id);
        if (it == s->objects.end()) return std::nullopt;
        auto& obj = it->second;
        if (!obj.lease) obj.lease = std::make_shared<ObjectLease>();
        return LeasedObjectRef(ObjectLease::acquire(obj.lease), s, s->base_addr() + obj.offset, obj.len);
    }

    std::optional<MemRegion> object_ref(std::uint64_t id) {
        std::lock_guard lock(mu);
        auto it = objects.find(id);
        if (it == objects.end()) return std::nullopt;
        return MemRegion{base_addr() + it->second.offset, it->second.len};
    }
};

struct TouchHooks {
    std::mutex mu;
    std::vector<std::shared_ptr<const LocalStore::TouchHook>> hooks;
    std::vector<std::shared_ptr<const LocalStore::RemovalHook>> removal_hooks;
};

// A write's claim on its range and id while its bytes are copied with no lock held. Ends
// either with bind() or, when dropped first (failure, cancellation), by giving the range up
// with nothing bound. Either way, writers waiting for it are woken. Move-only.
class WriteClaim {
public:
    WriteClaim(std::shared_ptr<LocalStoreShared> state, std::shared_ptr<WriteInProgress> write)
        : state_(std::move(state)), write_(std::move(write)) {}
    WriteClaim(WriteClaim&& o) noexcept = default;
    WriteClaim& operator=(WriteClaim&&) = delete;
    WriteClaim(const WriteClaim&) = delete;
    WriteClaim& operator=(const WriteClaim&) = delete;
    ~WriteClaim() { finish(std::nullopt); }

    std::uint8_t* at() const { return state_->arena.base + write_->offset; }

    // Binds the claim's object with length `len` (the claimed range's length or less).
    void bind(std::uint64_t len) { finish(len); }
    // Ends a write that binds nothing.
    void release() { finish(std::nullopt); }

private:
    void finish(std::optional<std::uint64_t> bind_len) {
        if (!write_) return;
        std::shared_ptr<runtime::Event> done;
        {
            std::lock_guard lock(state_->mu);
            if (write_->len > 0) state_->writing.erase(write_->offset);
            if (write_->object_id) {
                state_->writing_ids.erase(*write_->object_id);
                if (bind_len) state_->bind(*write_->object_id, write_->offset, *bind_len);
            }
            done = std::move(write_->done);
        }
        write_.reset();
        if (done) done->set();
    }

    std::shared_ptr<LocalStoreShared> state_;
    std::shared_ptr<WriteInProgress> write_;
};

namespace {

// Waits until a write of [offset, offset + len) (binding `id` when given) passes every check
// with no earlier write in progress in its way, and claims its range and id.
// One attempt of claim_write: the claim, or none with `earlier_done` set to the event of the
// write in progress that must end first.
std::optional<WriteClaim> try_claim_write(const std::shared_ptr<LocalStoreShared>& s, WriteKind kind,
                                          std::uint64_t offset, std::uint64_t len, std::optional<std::uint64_t> id,
                                          std::shared_ptr<runtime::Event>& earlier_done) {
    std::lock_guard lock(s->mu);
    auto earlier = s->check_write(kind, offset, len, id);
    if (!earlier) {
        auto write = std::make_shared<WriteInProgress>(WriteInProgress{offset, len, id, nullptr});
        if (len > 0) s->writing.emplace(offset, write);
        if (id) s->writing_ids.emplace(*id, write);
        return WriteClaim(s, std::move(write));
    }
    if (!earlier->done) earlier->done = std::make_shared<runtime::Event>();
    earlier_done = earlier->done;
    return std::nullopt;
}

runtime::Task<WriteClaim> claim_write(std::shared_ptr<LocalStoreShared> s, WriteKind kind, std::uint64_t offset,
                                      std::uint64_t len, std::optional<std::uint64_t> id) {
    for (;;) {
        std::shared_ptr<runtime::Event> earlier_done;
        if (auto claim = try_claim_write(s, kind, offset, len, id, earlier_done)) co_return std::move(*claim);
        // The earlier write may have bound what this one collides with: check everything again.
        co_await earlier_done->wait();
    }
}

// The test pause (callers check write_pause_set first).
runtime::Task<void> run_write_pause(std::shared_ptr<LocalStoreShared> s, std::uint64_t offset) {
    LocalStore::WritePause pause;
    {
        std::lock_guard lock(s->mu);
        pause = s->write_pause;
    }
    if (!pause) co_return;
    auto paused = pause(offset);
    co_await std::move(paused);
}

// Copies `bytes` to `offset` as one write; binds them under `id` when given.
runtime::Task<void> write_bytes(std::shared_ptr<LocalStoreShared> s, std::optional<std::uint64_t> id,
                                std::uint64_t offset, std::shared_ptr<const Bytes> bytes) {
    const std::size_t len = bytes ? bytes->size() : 0;
    auto claim = co_await claim_write(s, WriteKind::Write, offset, len, id);
    if (s->write_pause_set.load(std::memory_order_acquire)) co_await run_write_pause(s, offset);
    if (len > 0) copy_for_store(claim.at(), bytes->data(), len);
    if (id) claim.bind(len);
    else claim.release();
}

}  // namespace

}  // namespace detail

// ---- leases ----

std::shared_ptr<ObjectLease> ObjectLease::acquire(const std::shared_ptr<ObjectLease>& lease) {
    const auto prev = lease->readers_.fetch_add(1, std::memory_order_acq_rel);
    if (prev == kU64Max) fatal("local object lease count overflow");
    return lease;
}

void ObjectLease::release() {
    const auto prev = readers_.fetch_sub(1, std::memory_order_acq_rel);
    if (prev == 1) notify_.notify_one();
    else if (prev == 0) fatal("local object lease count underflow");
}

runtime::Task<void> ObjectLease::wait_until_unused() {
    // A wake-up given while nobody waited is kept by the notifier, and the count is checked
    // again after every wake-up, so a drop just before the wait is never missed.
    if (readers() == 0) co_return;
    for (;;) {
        co_await notify_.notified();
        if (readers() == 0) {
            // Pass the wake-up on, in case another task waits on the same lease.
            notify_.notify_one();
            co_return;
        }
    }
}

LeasedObjectRef& LeasedObjectRef::operator=(LeasedObjectRef&& o) noexcept {
    if (this != &o) {
        drop();
        lease_ = std::move(o.lease_);
        state_ = std::move(o.state_);
        ptr_ = o.ptr_;
        len_ = o.len_;
    }
    return *this;
}

LeasedObjectRef::~LeasedObjectRef() { drop(); }

void LeasedObjectRef::drop() {
    if (lease_) {
        lease_->release();
        lease_.reset();
    }
    state_.reset();
}

namespace {
runtime::Task<void> wait_lease_unused(std::shared_ptr<ObjectLease> lease) {
    if (lease) co_await lease->wait_until_unused();
}
}  // namespace

runtime::Task<void> RetiredLocalObject::wait_until_unused() const { return wait_lease_unused(lease); }

// ---- creation and hooks ----

LocalStore LocalStore::create(std::uint64_t capacity, bool pinned) {
    auto shared = std::make_shared<detail::LocalStoreShared>();
    bool have_arena = false;
    if (pinned) {
        try {
            auto arena = cuda::PinnedHostArena::create(static_cast<std::size_t>(capacity));
            shared->arena.base = arena.base();
            shared->arena.memory = std::move(arena);
            shared->pinned = true;
            have_arena = true;
        } catch (const Error& e) {
            KESTRUM_LOG_WARN(kTarget, "failed to allocate CUDA pinned host arena; falling back to heap arena",
                             log::field("len", capacity), log::field("err", e));
        }
    }
    if (!have_arena) {
        auto arena = HeapArena::map(capacity);
        // Faulted in on the blocking pool from now on, so the first puts do not pay for it.
        arena.start_fault_in();
        shared->arena.base = arena.base();
        shared->arena.memory = std::move(arena);
    }
    shared->arena.capacity = capacity;
    return LocalStore(std::move(shared), std::make_shared<detail::TouchHooks>());
}

void LocalStore::add_touch_hook(TouchHook hook) const {
    auto h = std::make_shared<const TouchHook>(std::move(hook));
    std::lock_guard lock(touch_hooks_->mu);
    touch_hooks_->hooks.push_back(std::move(h));
}

void LocalStore::touch(std::uint64_t object_id) const {
    std::vector<std::shared_ptr<const TouchHook>> snapshot;
    {
        std::lock_guard lock(touch_hooks_->mu);
        snapshot = touch_hooks_->hooks;
    }
    for (const auto& hook : snapshot) (*hook)(object_id);
}

void LocalStore::add_removal_hook(RemovalHook hook) const {
    auto h = std::make_shared<const RemovalHook>(std::move(hook));
    std::lock_guard lock(touch_hooks_->mu);
    touch_hooks_->removal_hooks.push_back(std::move(h));
}

// ---- fences ----

RangeFence& RangeFence::operator=(RangeFence&& o) noexcept {
    if (this != &o) {
        lift();
        state_ = std::move(o.state_);
        id_ = o.id_;
    }
    return *this;
}

RangeFence::~RangeFence() { lift(); }

void RangeFence::lift() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->fences.erase(id_);
    }
    state_.reset();
}

RangeFence LocalStore::fence_range(std::uint64_t offset, std::uint64_t len) const {
    const std::uint64_t end = detail::LocalStoreShared::range_end(offset, len);
    if (end > state_->arena.capacity)
        throw make_error("local arena range out of bounds: end={} capacity={}", end, state_->arena.capacity);
    std::lock_guard lock(state_->mu);
    const std::uint64_t id = state_->next_fence_id++;
    state_->fences.emplace(id, std::make_pair(offset, end));
    return RangeFence(state_, id);
}

MemRegion LocalStore::arena_ptr_len() const { return MemRegion{state_->base_addr(), state_->arena.capacity}; }

std::uint64_t LocalStore::capacity() const { return state_->arena.capacity; }

bool LocalStore::is_pinned() const { return state_->pinned; }

// ---- the operations ----
//
// Each public operation hands a copy of the store's shared state to one of these coroutines,
// so an operation stays valid even when the LocalStore handle that started it is gone by the
// time it is awaited.

namespace detail {
namespace {

using Shared = std::shared_ptr<LocalStoreShared>;

// The bytes a gather writes: the sum of the sources, checked against overflow and the stored size.
std::uint64_t gathered_sum(const std::vector<MemRegion>& sources, std::uint64_t stored_size) {
    std::uint64_t sum = 0;
    for (const auto& src : sources) {
        if (src.len > kU64Max - sum) throw Error("gather payload size overflow");
        sum += src.len;
    }
    if (stored_size < sum) throw make_error("gather payload is {} bytes but stored size is {}", sum, stored_size);
    return sum;
}

// One copy entry per non-empty source, packed from the object's start at `dst_base`.
std::vector<cuda::CopyEntry> gather_entries(std::uint64_t dst_base, const std::vector<MemRegion>& sources) {
    std::vector<cuda::CopyEntry> entries;
    entries.reserve(sources.size());
    std::uint64_t running = 0;
    for (const auto& src : sources) {
        if (src.len == 0) continue;
        if (src.ptr == 0) throw Error("source buffer pointer is null");
        entries.push_back(cuda::CopyEntry{dst_base + running, src.ptr, src.len});
        running += src.len;  // cannot overflow: gathered_sum checked the sum
    }
    return entries;
}

// After the copy: zeroes the tail beyond the gathered bytes and binds the object.
void bind_gathered(WriteClaim& claim, std::uint64_t sum, std::uint64_t stored_size) {
    if (sum < stored_size) std::memset(claim.at() + sum, 0, stored_size - sum);
    claim.bind(stored_size);
}

runtime::Task<void> insert_gathered(Shared s, std::uint64_t object_id, std::uint64_t offset,
                                    std::vector<MemRegion> sources, std::uint64_t stored_size) {
    const auto sum = gathered_sum(sources, stored_size);
    auto claim = co_await claim_write(s, WriteKind::Write, offset, stored_size, object_id);
    auto entries = gather_entries(s->base_addr() + offset, sources);
    if (s->write_pause_set.load(std::memory_order_acquire)) co_await run_write_pause(s, offset);
    // The sources may be device memory. The job keeps the arena alive on its own.
    auto gather = [s, entries = std::move(entries)] { cuda::copy_caller_aware_batch_into_store(entries); };
    co_await run_caller_copy(sum, std::move(gather));
    bind_gathered(claim, sum, stored_size);
}

// insert_gathered on the calling thread: false, with nothing claimed, when it would wait.
bool insert_gathered_now(const Shared& s, std::uint64_t object_id, std::uint64_t offset,
                         const std::vector<MemRegion>& sources, std::uint64_t stored_size) {
    const auto sum = gathered_sum(sources, stored_size);
    if (s->write_pause_set.load(std::memory_order_acquire)) return false;
    std::shared_ptr<runtime::Event> earlier_done;
    auto claim = try_claim_write(s, WriteKind::Write, offset, stored_size, object_id, earlier_done);
    if (!claim) return false;
    // The range is claimed and no lock is held while the bytes are copied.
    cuda::copy_caller_aware_batch_into_store(gather_entries(s->base_addr() + offset, sources));
    bind_gathered(*claim, sum, stored_size);
    return true;
}

runtime::Task<void> bind_object(Shared s, std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) {
    auto claim = co_await claim_write(std::move(s), WriteKind::Bind, offset, len, object_id);
    claim.bind(len);
}

runtime::Task<std::unique_ptr<WriteClaim>> begin_write(Shared s, std::uint64_t offset, std::uint64_t len) {
    auto claim = co_await claim_write(s, WriteKind::Write, offset, len, std::nullopt);
    if (s->write_pause_set.load(std::memory_order_acquire)) co_await run_write_pause(s, offset);
    co_return std::make_unique<WriteClaim>(std::move(claim));
}

runtime::Task<void> zero_fill(Shared s, std::uint64_t offset, std::uint64_t len) {
    if (len == 0) co_return;
    auto claim = co_await claim_write(s, WriteKind::ZeroFill, offset, len, std::nullopt);
    if (s->write_pause_set.load(std::memory_order_acquire)) co_await run_write_pause(s, offset);
    std::memset(claim.at(), 0, len);
    claim.release();
}

runtime::Task<std::optional<Bytes>> get_cloned(Shared s, std::uint64_t object_id) {
    auto held = LocalStoreShared::lease_bound(s, object_id);
    if (!held) co_return std::nullopt;
    co_return Bytes(held->data(), held->data() + held->len());
}

runtime::Task<std::uint64_t> copy_into(Shared s, std::uint64_t object_id, std::uint64_t dst, std::uint64_t dst_len) {
    auto held = LocalStoreShared::lease_bound(s, object_id);
    if (!held) throw make_error("local object {} missing from arena", object_id);
    const std::uint64_t len = held->len();
    if (dst_len < len) throw make_error("object {} is {} bytes, dst buffer is {}", object_id, len, dst_len);
    // The destination may be GPU memory: the caller-aware copy handles it (or refuses cleanly).
    // The job shares the lease, so the bytes stay in place for as long as it runs.
    auto lease = std::make_shared<LeasedObjectRef>(std::move(*held));
    auto copy = [lease, dst] { cuda::copy_caller_aware(dst, lease->ptr(), lease->len()); };
    co_await run_caller_copy(len, std::move(copy));
    co_return len;
}

runtime::Task<void> scatter_copy(Shared s, std::uint64_t object_id, std::vector<MemRegion> regions) {
    auto held = LocalStoreShared::lease_bound(s, object_id);
    if (!held) throw make_error("local object {} missing from arena", object_id);
    const std::uint64_t len = held->len();
    auto lease = std::make_shared<LeasedObjectRef>(std::move(*held));
    auto copy = [lease, regions = std::move(regions)] { scatter_copy_bytes(lease->bytes(), regions); };
    co_await run_caller_copy(len, std::move(copy));
}

runtime::Task<std::optional<MemRegion>> object_ref(Shared s, std::uint64_t object_id) {
    co_return s->object_ref(object_id);
}

runtime::Task<std::optional<LeasedObjectRef>> leased_object_ref(Shared s, std::uint64_t object_id) {
    co_return LocalStoreShared::lease_bound(s, object_id);
}

std::optional<RetiredLocalObject> retire_matching_now(const Shared& s, std::uint64_t object_id,
                                                     std::uint64_t offset, std::uint64_t len) {
    std::optional<RetiredLocalObject> retired;
    {
        std::lock_guard lock(s->mu);
        if (auto it = s->objects.find(object_id); it != s->objects.end()) {
            const auto& obj = it->second;
            if (obj.offset != offset || obj.len != len) {
                throw make_error("local object {} slot mismatch: bound=({}, {}) release=({}, {})", object_id,
                                 obj.offset, obj.len, offset, len);
            }
            retired = RetiredLocalObject{obj.offset, obj.len, obj.lease};
            s->objects.erase(it);
            s->retiring.emplace(object_id, std::make_pair(offset, len));
        } else if (auto r = s->retiring.find(object_id); r != s->retiring.end()) {
            const auto [r_off, r_len] = r->second;
            if (r_off != offset || r_len != len) {
                throw make_error("retiring local object {} slot mismatch: bound=({}, {}) release=({}, {})",
                                 object_id, r_off, r_len, offset, len);
            }
        }
    }
    return retired;
}

runtime::Task<std::optional<RetiredLocalObject>> retire_matching(Shared s, std::uint64_t object_id,
                                                                 std::uint64_t offset, std::uint64_t len) {
    co_return retire_matching_now(s, object_id, offset, len);
}

void finish_retirement_now(const Shared& s, const std::shared_ptr<TouchHooks>& hooks, std::uint64_t object_id,
                           std::uint64_t offset, std::uint64_t len) {
    {
        std::lock_guard lock(s->mu);
        auto it = s->retiring.find(object_id);
        if (it == s->retiring.end() || it->second != std::make_pair(offset, len)) return;
        s->retiring.erase(it);
        auto r = s->ranges.find(offset);
        if (r != s->ranges.end() && r->second.len == len && r->second.object_id == object_id) s->ranges.erase(r);
    }
    // Only a retirement that ended here is announced, and with no lock held.
    std::vector<std::shared_ptr<const LocalStore::RemovalHook>> removal_hooks;
    {
        std::lock_guard lock(hooks->mu);
        removal_hooks = hooks->removal_hooks;
    }
    const MemRegion range{s->base_addr() + offset, len};
    for (const auto& hook : removal_hooks) (*hook)(object_id, range);
}

runtime::Task<void> finish_retirement(Shared s, std::shared_ptr<TouchHooks> hooks, std::uint64_t object_id,
                                      std::uint64_t offset, std::uint64_t len) {
    finish_retirement_now(s, hooks, object_id, offset, len);
    co_return;
}

bool range_in_use_now(const Shared& s, std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t end = LocalStoreShared::range_end(offset, len);
    std::lock_guard lock(s->mu);
    if (end > s->arena.capacity)
        throw make_error("local arena range out of bounds: end={} capacity={}", end, s->arena.capacity);
    return s->find_overlap(offset, end) != s->ranges.end() || s->overlapping_write(offset, end) != nullptr ||
           (offset < end && s->fenced_overlap(offset, end));
}

runtime::Task<bool> range_in_use(Shared s, std::uint64_t offset, std::uint64_t len) {
    co_return range_in_use_now(s, offset, len);
}

}  // namespace
}  // namespace detail

// ---- writes ----

void LocalStore::set_write_pause(WritePause pause) const {
    std::lock_guard lock(state_->mu);
    state_->write_pause_set.store(static_cast<bool>(pause), std::memory_order_release);
    state_->write_pause = std::move(pause);
}

runtime::Task<void> LocalStore::insert(std::uint64_t object_id, std::uint64_t offset, Bytes bytes) const {
    return detail::write_bytes(state_, object_id, offset, std::make_shared<const Bytes>(std::move(bytes)));
}

runtime::Task<void> LocalStore::insert_slice(std::uint64_t object_id, std::uint64_t offset,
                                             std::shared_ptr<const Bytes> bytes) const {
    return detail::write_bytes(state_, object_id, offset, std::move(bytes));
}

runtime::Task<void> LocalStore::insert_gathered_from_caller(std::uint64_t object_id, std::uint64_t offset,
                                                            std::vector<MemRegion> sources,
                                                            std::uint64_t stored_size) const {
    return detail::insert_gathered(state_, object_id, offset, std::move(sources), stored_size);
}

bool LocalStore::insert_gathered_from_caller_now(std::uint64_t object_id, std::uint64_t offset,
                                                 const std::vector<MemRegion>& sources,
                                                 std::uint64_t stored_size) const {
    return detail::insert_gathered_now(state_, object_id, offset, sources, stored_size);
}

runtime::Task<void> LocalStore::bind_object(std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) const {
    return detail::bind_object(state_, object_id, offset, len);
}

runtime::Task<void> LocalStore::write_at_offset(std::uint64_t offset, Bytes bytes) const {
    return detail::write_bytes(state_, std::nullopt, offset, std::make_shared<const Bytes>(std::move(bytes)));
}

runtime::Task<void> LocalStore::zero_fill_at_offset(std::uint64_t offset, std::uint64_t len) const {
    return detail::zero_fill(state_, offset, len);
}

runtime::Task<ArenaWrite> LocalStore::begin_write_in(std::shared_ptr<detail::LocalStoreShared> s,
                                                     std::uint64_t offset, std::uint64_t len) {
    auto claim = co_await detail::begin_write(std::move(s), offset, len);
    auto* at = claim->at();
    co_return ArenaWrite(std::move(claim), at, len);
}

runtime::Task<ArenaWrite> LocalStore::begin_write_at_offset(std::uint64_t offset, std::uint64_t len) const {
    return begin_write_in(state_, offset, len);
}

ArenaWrite::ArenaWrite(std::unique_ptr<detail::WriteClaim> claim, std::uint8_t* data, std::uint64_t len)
    : claim_(std::move(claim)), data_(data), len_(len) {}

ArenaWrite::ArenaWrite(ArenaWrite&&) noexcept = default;

ArenaWrite::~ArenaWrite() = default;

void ArenaWrite::finish() {
    if (claim_) claim_->release();
    claim_.reset();
}

// ---- reads ----

runtime::Task<std::optional<Bytes>> LocalStore::get_cloned(std::uint64_t object_id) const {
    return detail::get_cloned(state_, object_id);
}

runtime::Task<std::uint64_t> LocalStore::copy_into(std::uint64_t object_id, std::uint64_t dst,
                                                   std::uint64_t dst_len) const {
    return detail::copy_into(state_, object_id, dst, dst_len);
}

runtime::Task<void> LocalStore::scatter_copy(std::uint64_t object_id, std::vector<MemRegion> regions) const {
    return detail::scatter_copy(state_, object_id, std::move(regions));
}

runtime::Task<std::optional<MemRegion>> LocalStore::object_ref(std::uint64_t object_id) const {
    return detail::object_ref(state_, object_id);
}

runtime::Task<std::optional<LeasedObjectRef>> LocalStore::leased_object_ref(std::uint64_t object_id) const {
    return detail::leased_object_ref(state_, object_id);
}

std::optional<LeasedObjectRef> LocalStore::lease_now(std::uint64_t object_id) const {
    return detail::LocalStoreShared::lease_bound(state_, object_id);
}

std::optional<std::vector<LeasedObjectRef>> LocalStore::lease_many_now(
    const std::vector<std::uint64_t>& object_ids) const {
    return detail::LocalStoreShared::lease_many_bound(state_, object_ids);
}

std::optional<MemRegion> LocalStore::ptr_len_blocking(std::uint64_t object_id) const {
    return state_->object_ref(object_id);
}

// ---- retirement ----

runtime::Task<std::optional<RetiredLocalObject>> LocalStore::retire_matching(std::uint64_t object_id,
                                                                             std::uint64_t offset,
                                                                             std::uint64_t len) const {
    return detail::retire_matching(state_, object_id, offset, len);
}

runtime::Task<void> LocalStore::finish_retirement(std::uint64_t object_id, std::uint64_t offset,
                                                  std::uint64_t len) const {
    return detail::finish_retirement(state_, touch_hooks_, object_id, offset, len);
}

runtime::Task<bool> LocalStore::range_in_use(std::uint64_t offset, std::uint64_t len) const {
    return detail::range_in_use(state_, offset, len);
}

std::optional<RetiredLocalObject> LocalStore::retire_matching_now(std::uint64_t object_id, std::uint64_t offset,
                                                                  std::uint64_t len) const {
    return detail::retire_matching_now(state_, object_id, offset, len);
}

void LocalStore::finish_retirement_now(std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) const {
    detail::finish_retirement_now(state_, touch_hooks_, object_id, offset, len);
}

bool LocalStore::range_in_use_now(std::uint64_t offset, std::uint64_t len) const {
    return detail::range_in_use_now(state_, offset, len);
}

}  // namespace kestrum::transport
