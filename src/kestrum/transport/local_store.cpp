#include "kestrum/transport/local_store.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>
#include <variant>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/rwlock.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/pinned_host_arena.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport {

namespace {
constexpr std::string_view kTarget = "kestrum::transport::local_store";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using HeapArena = std::unique_ptr<std::uint8_t, FreeDeleter>;
}  // namespace

namespace detail {

// The arena: a zero-filled heap block or a pinned block, both of exactly the capacity.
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

// Everything behind the store's read-write lock, plus the arena (fixed after creation).
struct LocalStoreShared {
    runtime::AsyncRwLock lock;
    LocalArena arena;
    bool pinned = false;
    // Guards filling a lease cell, which readers do under the shared lock: without it two
    // readers could each create a lease record for the same object.
    std::mutex lease_cell_mu;

    std::unordered_map<std::uint64_t, LocalObject> objects;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> retiring;  // id -> (offset, len)
    std::map<std::uint64_t, RangeEntry> ranges;  // offset -> (len, id), bound or retiring, non-empty

    std::uint64_t base_addr() const { return reinterpret_cast<std::uint64_t>(arena.base); }

    // Check 1: the end of [offset, offset + len).
    static std::uint64_t range_end(std::uint64_t offset, std::uint64_t len) {
        if (len > kU64Max - offset) throw Error("local arena offset overflow");
        return offset + len;
    }

    // Check 3.
    void ensure_object_id_available(std::uint64_t id) const {
        if (objects.contains(id)) throw make_error("local object {} is already bound", id);
        if (retiring.contains(id)) throw make_error("local object {} is still retiring", id);
    }

    // The first range entry that satisfies s < end && offset < s + l: at most the last entry
    // starting before offset and the first one starting at or after it.
    std::map<std::uint64_t, RangeEntry>::const_iterator find_overlap(std::uint64_t offset, std::uint64_t end) const {
        auto it = ranges.lower_bound(offset);
        if (it != ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->first < end && offset < prev->first + prev->second.len) return prev;
        }
        if (it != ranges.end() && it->first < end && offset < it->first + it->second.len) return it;
        return ranges.end();
    }

    // Check 4.
    void ensure_writable_range(std::uint64_t offset, std::uint64_t end) const {
        if (offset == end) return;
        auto hit = find_overlap(offset, end);
        if (hit != ranges.end()) {
            throw make_error("local arena range [{}, {}) overlaps bound object {} range [{}, {})", offset, end,
                             hit->second.object_id, hit->first, hit->first + hit->second.len);
        }
        if (auto fence = fenced_overlap(offset, end)) {
            throw make_error("local arena range [{}, {}) overlaps an unfinished transfer into [{}, {})", offset, end,
                             fence->first, fence->second);
        }
    }

    // Fenced ranges (id -> [offset, end)), guarded by fence_mu alone so that a fence can be
    // lifted from any thread without the store's lock.
    mutable std::mutex fence_mu;
    std::uint64_t next_fence_id = 1;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> fences;

    std::optional<std::pair<std::uint64_t, std::uint64_t>> fenced_overlap(std::uint64_t offset,
                                                                          std::uint64_t end) const {
        std::lock_guard lock(fence_mu);
        for (const auto& [id, range] : fences) {
            if (range.first < end && offset < range.second) return range;
        }
        return std::nullopt;
    }

    // Checks 1, 2 and 4 (and 3 when binding `id`) for a write of [offset, offset + len).
    std::uint64_t check_write(std::uint64_t offset, std::uint64_t len, std::string_view oob_what,
                              const std::uint64_t* id) const {
        const std::uint64_t end = range_end(offset, len);
        if (end > arena.capacity)
            throw make_error("local arena {} out of bounds: end={} capacity={}", oob_what, end, arena.capacity);
        if (id) ensure_object_id_available(*id);
        ensure_writable_range(offset, end);
        return end;
    }

    void bind(std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
        objects.emplace(id, LocalObject{offset, len, nullptr});
        if (len > 0) ranges.emplace(offset, RangeEntry{len, id});
    }

    Bytes cloned_from_state(const LocalObject& obj) const {
        const auto* p = arena.base + obj.offset;
        return Bytes(p, p + obj.len);
    }
};

struct TouchHooks {
    std::mutex mu;
    std::vector<std::shared_ptr<const LocalStore::TouchHook>> hooks;
    std::vector<std::shared_ptr<const LocalStore::RemovalHook>> removal_hooks;
};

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

runtime::Task<void> RetiredLocalObject::wait_until_unused() const {
    if (!lease) co_return;
    auto l = lease;
    co_await l->wait_until_unused();
}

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
            log::warn(kTarget, "failed to allocate CUDA pinned host arena; falling back to heap arena",
                      {log::field("len", capacity), log::field("err", e)});
        }
    }
    if (!have_arena) {
        // calloc hands out zeroed pages lazily; one byte at least so the base is never null.
        auto* p = static_cast<std::uint8_t*>(std::calloc(capacity > 0 ? capacity : 1, 1));
        if (!p) throw std::bad_alloc();
        shared->arena.base = p;
        shared->arena.memory = HeapArena(p);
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
        std::lock_guard lock(state_->fence_mu);
        state_->fences.erase(id_);
    }
    state_.reset();
}

RangeFence LocalStore::fence_range(std::uint64_t offset, std::uint64_t len) const {
    const std::uint64_t end = detail::LocalStoreShared::range_end(offset, len);
    if (end > state_->arena.capacity)
        throw make_error("local arena range out of bounds: end={} capacity={}", end, state_->arena.capacity);
    std::lock_guard lock(state_->fence_mu);
    const std::uint64_t id = state_->next_fence_id++;
    state_->fences.emplace(id, std::make_pair(offset, end));
    return RangeFence(state_, id);
}

MemRegion LocalStore::arena_ptr_len() const { return MemRegion{state_->base_addr(), state_->arena.capacity}; }

std::uint64_t LocalStore::capacity() const { return state_->arena.capacity; }

bool LocalStore::is_pinned() const { return state_->pinned; }

// ---- writes ----

runtime::Task<void> LocalStore::insert(std::uint64_t object_id, std::uint64_t offset, Bytes bytes) const {
    co_await insert_slice(object_id, offset, bytes);
}

runtime::Task<void> LocalStore::insert_slice(std::uint64_t object_id, std::uint64_t offset,
                                             std::span<const std::uint8_t> bytes) const {
    auto s = state_;
    auto guard = co_await s->lock.write();
    s->check_write(offset, bytes.size(), "write", &object_id);
    if (!bytes.empty()) std::memcpy(s->arena.base + offset, bytes.data(), bytes.size());
    s->bind(object_id, offset, bytes.size());
}

runtime::Task<void> LocalStore::insert_gathered_from_caller(std::uint64_t object_id, std::uint64_t offset,
                                                            std::vector<MemRegion> sources,
                                                            std::uint64_t stored_size) const {
    auto s = state_;
    std::uint64_t sum = 0;
    for (const auto& src : sources) {
        if (src.len > kU64Max - sum) throw Error("gather payload size overflow");
        sum += src.len;
    }
    if (stored_size < sum) throw make_error("gather payload is {} bytes but stored size is {}", sum, stored_size);

    auto guard = co_await s->lock.write();
    s->check_write(offset, stored_size, "write", &object_id);
    // gather_copy_entries: one entry per non-empty source, packed from the object's start.
    const std::uint64_t dst_base = s->base_addr() + offset;
    std::vector<cuda::CopyEntry> entries;
    entries.reserve(sources.size());
    std::uint64_t running = 0;
    for (const auto& src : sources) {
        if (src.len == 0) continue;
        if (src.ptr == 0) throw Error("source buffer pointer is null");
        entries.push_back(cuda::CopyEntry{dst_base + running, src.ptr, src.len});
        running += src.len;  // cannot overflow: the sum was checked above
    }
    cuda::copy_caller_aware_batch_src_order_any(entries);
    if (sum < stored_size) std::memset(s->arena.base + offset + sum, 0, stored_size - sum);
    s->bind(object_id, offset, stored_size);
}

runtime::Task<void> LocalStore::bind_object(std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) const {
    auto s = state_;
    auto guard = co_await s->lock.write();
    s->check_write(offset, len, "bind", &object_id);
    s->bind(object_id, offset, len);
}

runtime::Task<void> LocalStore::write_at_offset(std::uint64_t offset, Bytes bytes) const {
    auto s = state_;
    auto guard = co_await s->lock.write();
    s->check_write(offset, bytes.size(), "write", nullptr);
    if (!bytes.empty()) std::memcpy(s->arena.base + offset, bytes.data(), bytes.size());
}

runtime::Task<void> LocalStore::zero_fill_at_offset(std::uint64_t offset, std::uint64_t len) const {
    if (len == 0) co_return;
    auto s = state_;
    auto guard = co_await s->lock.write();
    s->check_write(offset, len, "zero-fill", nullptr);
    std::memset(s->arena.base + offset, 0, len);
}

// ---- reads ----

runtime::Task<std::optional<Bytes>> LocalStore::get_cloned(std::uint64_t object_id) const {
    auto s = state_;
    auto guard = co_await s->lock.read();
    auto it = s->objects.find(object_id);
    if (it == s->objects.end()) co_return std::nullopt;
    co_return s->cloned_from_state(it->second);
}

runtime::Task<std::uint64_t> LocalStore::copy_into(std::uint64_t object_id, std::uint64_t dst,
                                                   std::uint64_t dst_len) const {
    auto s = state_;
    auto guard = co_await s->lock.read();
    auto it = s->objects.find(object_id);
    if (it == s->objects.end()) throw make_error("local object {} missing from arena", object_id);
    const auto& obj = it->second;
    if (dst_len < obj.len) throw make_error("object {} is {} bytes, dst buffer is {}", object_id, obj.len, dst_len);
    // The destination may be GPU memory: the caller-aware copy handles it (or refuses cleanly).
    cuda::copy_caller_aware(dst, s->base_addr() + obj.offset, obj.len);
    co_return obj.len;
}

runtime::Task<void> LocalStore::scatter_copy(std::uint64_t object_id, std::vector<MemRegion> regions) const {
    auto cloned = co_await get_cloned(object_id);
    if (!cloned) throw make_error("local object {} missing from arena", object_id);
    scatter_copy_bytes(*cloned, regions);
}

runtime::Task<std::optional<MemRegion>> LocalStore::object_ref(std::uint64_t object_id) const {
    auto s = state_;
    auto guard = co_await s->lock.read();
    auto it = s->objects.find(object_id);
    if (it == s->objects.end()) co_return std::nullopt;
    co_return MemRegion{s->base_addr() + it->second.offset, it->second.len};
}

runtime::Task<std::optional<LeasedObjectRef>> LocalStore::leased_object_ref(std::uint64_t object_id) const {
    auto s = state_;
    auto guard = co_await s->lock.read();
    auto it = s->objects.find(object_id);
    if (it == s->objects.end()) co_return std::nullopt;
    auto& obj = it->second;
    std::shared_ptr<ObjectLease> lease;
    {
        std::lock_guard cell(s->lease_cell_mu);
        if (!obj.lease) obj.lease = std::make_shared<ObjectLease>();
        lease = ObjectLease::acquire(obj.lease);
    }
    co_return LeasedObjectRef(std::move(lease), s, s->base_addr() + obj.offset, obj.len);
}

std::optional<MemRegion> LocalStore::ptr_len_blocking(std::uint64_t object_id) const {
    auto s = state_;
    auto guard = s->lock.read_blocking();
    auto it = s->objects.find(object_id);
    if (it == s->objects.end()) return std::nullopt;
    return MemRegion{s->base_addr() + it->second.offset, it->second.len};
}

// ---- retirement ----

runtime::Task<std::optional<RetiredLocalObject>> LocalStore::retire_matching(std::uint64_t object_id,
                                                                             std::uint64_t offset,
                                                                             std::uint64_t len) const {
    auto s = state_;
    auto guard = co_await s->lock.write();
    if (auto it = s->objects.find(object_id); it != s->objects.end()) {
        const auto& obj = it->second;
        if (obj.offset != offset || obj.len != len) {
            throw make_error("local object {} slot mismatch: bound=({}, {}) release=({}, {})", object_id, obj.offset,
                             obj.len, offset, len);
        }
        RetiredLocalObject retired{obj.offset, obj.len, obj.lease};
        s->objects.erase(it);
        s->retiring.emplace(object_id, std::make_pair(offset, len));
        co_return retired;
    }
    if (auto it = s->retiring.find(object_id); it != s->retiring.end()) {
        const auto [r_off, r_len] = it->second;
        if (r_off != offset || r_len != len) {
            throw make_error("retiring local object {} slot mismatch: bound=({}, {}) release=({}, {})", object_id,
                             r_off, r_len, offset, len);
        }
    }
    co_return std::nullopt;
}

runtime::Task<void> LocalStore::finish_retirement(std::uint64_t object_id, std::uint64_t offset,
                                                  std::uint64_t len) const {
    auto s = state_;
    auto guard = co_await s->lock.write();
    auto it = s->retiring.find(object_id);
    if (it == s->retiring.end() || it->second != std::make_pair(offset, len)) co_return;
    s->retiring.erase(it);
    auto r = s->ranges.find(offset);
    if (r != s->ranges.end() && r->second.len == len && r->second.object_id == object_id) s->ranges.erase(r);
    guard.unlock();
    std::vector<std::shared_ptr<const RemovalHook>> hooks;
    {
        std::lock_guard lock(touch_hooks_->mu);
        hooks = touch_hooks_->removal_hooks;
    }
    const MemRegion range{s->base_addr() + offset, len};
    for (const auto& hook : hooks) (*hook)(object_id, range);
}

runtime::Task<bool> LocalStore::range_in_use(std::uint64_t offset, std::uint64_t len) const {
    auto s = state_;
    const std::uint64_t end = detail::LocalStoreShared::range_end(offset, len);
    auto guard = co_await s->lock.read();
    if (end > s->arena.capacity)
        throw make_error("local arena range out of bounds: end={} capacity={}", end, s->arena.capacity);
    co_return s->find_overlap(offset, end) != s->ranges.end() || (offset < end && s->fenced_overlap(offset, end));
}

}  // namespace kestrum::transport
