#pragma once
// LocalStore: the node-local object arena. One contiguous byte arena of fixed capacity (heap
// memory, or pinned host memory when asked for) in which objects live at offsets chosen by the
// caller (the local-DRAM tier's allocator), plus the record of which object occupies which
// byte range. The store never allocates offsets: it checks that every write stays inside the
// arena, does not collide with a bound or retiring object, and does not reuse a bound or
// retiring object id.
//
// LocalStore is a cheap handle; copies share one state, and every operation keeps that state
// alive by itself, so the handle may go before the operation is awaited. Operations throw
// kestrum::Error on failure; a failed operation leaves the state unchanged. The store's lock
// guards bookkeeping only and is never held while bytes move:
// - a write marks its range (and the id it binds) as being written under the lock, copies with
//   no lock held, then binds under the lock. A range being written is handed to no reader, and
//   a later write that overlaps it (or binds the same id) waits for it to end, so overlapping
//   writes still take effect one after another while writes into distinct ranges run at once.
//   An abandoned write (failed or cancelled) unmarks its range and binds nothing.
// - a read takes a lease on the object under the lock and copies after releasing it.
// Copies that may reach device memory run on the blocking pool (caller_copy.hpp).
//
// An object's bytes can be held in place across waits only through a LeasedObjectRef; a
// released object stays "retiring" (its range protected) until its last lease is gone and
// finish_retirement is called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::transport {

namespace detail {
struct LocalStoreShared;
struct TouchHooks;
class WriteClaim;
}  // namespace detail

// The reader record of one object: how many LeasedObjectRefs are alive, and a wake-up for
// tasks waiting until there are none. Created on an object's first lease.
class ObjectLease {
public:
    // Adds one reader and returns the caller's own counted reference. Fatal on overflow.
    static std::shared_ptr<ObjectLease> acquire(const std::shared_ptr<ObjectLease>& lease);
    // Completes once no reader is left (also when the last one left before the wait began).
    runtime::Task<void> wait_until_unused();
    std::uint64_t readers() const { return readers_.load(std::memory_order_acquire); }
    // Removes one reader; wakes a waiter when it was the last. Fatal on underflow.
    void release();

private:
    std::atomic<std::uint64_t> readers_{0};
    runtime::Notify notify_;
};

// A counted reference to an object's bytes in the arena that keeps them from being reused and
// keeps the arena alive. Move-only; dropping it releases the lease (cheap, any thread).
class LeasedObjectRef {
public:
    LeasedObjectRef(LeasedObjectRef&& o) noexcept = default;
    LeasedObjectRef& operator=(LeasedObjectRef&& o) noexcept;
    LeasedObjectRef(const LeasedObjectRef&) = delete;
    LeasedObjectRef& operator=(const LeasedObjectRef&) = delete;
    ~LeasedObjectRef();

    std::uint64_t ptr() const { return ptr_; }
    std::uint64_t len() const { return len_; }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(ptr_); }
    std::span<const std::uint8_t> bytes() const { return {data(), static_cast<std::size_t>(len_)}; }

private:
    friend struct detail::LocalStoreShared;
    LeasedObjectRef(std::shared_ptr<ObjectLease> lease, std::shared_ptr<detail::LocalStoreShared> state,
                    std::uint64_t ptr, std::uint64_t len)
        : lease_(std::move(lease)), state_(std::move(state)), ptr_(ptr), len_(len) {}
    void drop();

    std::shared_ptr<ObjectLease> lease_;
    std::shared_ptr<detail::LocalStoreShared> state_;
    std::uint64_t ptr_ = 0;
    std::uint64_t len_ = 0;
};

// What retire_matching hands back: the retired object's range and its lease, if it ever had one.
struct RetiredLocalObject {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::shared_ptr<ObjectLease> lease;

    // A lease exists and has readers.
    bool has_readers() const { return lease && lease->readers() > 0; }
    // Completes at once without a lease, else when the lease has no reader left.
    runtime::Task<void> wait_until_unused() const;
};

// Keeps a byte range of the arena from being written, bound or freed while something outside
// the store may still write into it (a one-sided transfer that outlived the call that started
// it). Move-only; dropping it lifts the fence (cheap, any thread).
class RangeFence {
public:
    RangeFence() = default;
    RangeFence(RangeFence&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    RangeFence& operator=(RangeFence&& o) noexcept;
    RangeFence(const RangeFence&) = delete;
    RangeFence& operator=(const RangeFence&) = delete;
    ~RangeFence();

private:
    friend class LocalStore;
    RangeFence(std::shared_ptr<detail::LocalStoreShared> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void lift();

    std::shared_ptr<detail::LocalStoreShared> state_;
    std::uint64_t id_ = 0;
};

// A write into a checked arena range that its holder fills itself (bytes received from the
// network straight into place). The range stays marked as being written, so no reader sees it
// and overlapping writes wait, until finish() or the end of the object; dropped unfinished, the
// range is given up with nothing bound. Move-only.
class ArenaWrite {
public:
    ArenaWrite(ArenaWrite&&) noexcept;
    ArenaWrite& operator=(ArenaWrite&&) = delete;
    ArenaWrite(const ArenaWrite&) = delete;
    ArenaWrite& operator=(const ArenaWrite&) = delete;
    ~ArenaWrite();

    // The first byte of the range (`len` bytes, writable until finish()).
    std::uint8_t* data() const { return data_; }
    std::uint64_t len() const { return len_; }
    // Ends the write (binds nothing, like write_at_offset).
    void finish();

private:
    friend class LocalStore;
    ArenaWrite(std::unique_ptr<detail::WriteClaim> claim, std::uint8_t* data, std::uint64_t len);

    std::unique_ptr<detail::WriteClaim> claim_;
    std::uint8_t* data_ = nullptr;
    std::uint64_t len_ = 0;
};

class LocalStore {
public:
    using TouchHook = std::function<void(std::uint64_t)>;
    // Told an object's id and its arena range (address, length) once the object has left the
    // store for good and its range may be reused.
    using RemovalHook = std::function<void(std::uint64_t, MemRegion)>;

    // A store of `capacity` bytes. With `pinned`, the arena is pinned host memory; when that
    // allocation fails a warning is logged and a heap arena is used instead: a zero-filled,
    // page-aligned anonymous mapping that is faulted in on the blocking pool in the background
    // (heap_arena.hpp).
    static LocalStore create(std::uint64_t capacity, bool pinned);

    // Touch hooks: called by touch(id) in registration order; each must return at once.
    void add_touch_hook(TouchHook hook) const;
    void touch(std::uint64_t object_id) const;
    // Removal hooks: called by finish_retirement, outside the store's lock; each must return at once.
    void add_removal_hook(RemovalHook hook) const;

    // Test seam: awaited by every write once its range is marked as being written and before
    // its bytes are copied (no lock is held then), with the write's offset. Empty: no pause.
    using WritePause = std::function<runtime::Task<void>(std::uint64_t offset)>;
    void set_write_pause(WritePause pause) const;

    // Writes that bind an object.
    runtime::Task<void> insert(std::uint64_t object_id, std::uint64_t offset, Bytes bytes) const;
    // The same for bytes the caller keeps sharing (never copied but into the arena); a null
    // pointer writes no bytes.
    runtime::Task<void> insert_slice(std::uint64_t object_id, std::uint64_t offset,
                                     std::shared_ptr<const Bytes> bytes) const;
    // Gathers caller regions (host or GPU) into [offset, offset + stored_size), zeroes the tail
    // and binds the object with length stored_size.
    runtime::Task<void> insert_gathered_from_caller(std::uint64_t object_id, std::uint64_t offset,
                                                    std::vector<MemRegion> sources, std::uint64_t stored_size) const;
    // The same done by the calling thread (a thread outside the runtime, host sources only):
    // false, with nothing done, when the write would have to wait for an earlier write in its
    // way or a test pause is set; the caller then takes the coroutine form.
    bool insert_gathered_from_caller_now(std::uint64_t object_id, std::uint64_t offset,
                                         const std::vector<MemRegion>& sources, std::uint64_t stored_size) const;
    // Binds bytes that an earlier write_at_offset placed.
    runtime::Task<void> bind_object(std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) const;
    // Writes that bind nothing.
    runtime::Task<void> write_at_offset(std::uint64_t offset, Bytes bytes) const;
    runtime::Task<void> zero_fill_at_offset(std::uint64_t offset, std::uint64_t len) const;
    // write_at_offset for bytes the caller puts in place itself: the same checks (and waits for
    // overlapping writes), then the range is handed over for filling.
    runtime::Task<ArenaWrite> begin_write_at_offset(std::uint64_t offset, std::uint64_t len) const;

    // Reads. Missing objects give nullopt or the "missing from arena" error.
    runtime::Task<std::optional<Bytes>> get_cloned(std::uint64_t object_id) const;
    // Copies the whole object to dst (host or GPU); returns its length.
    runtime::Task<std::uint64_t> copy_into(std::uint64_t object_id, std::uint64_t dst, std::uint64_t dst_len) const;
    // Copies the whole object scattered over regions (host or GPU).
    runtime::Task<void> scatter_copy(std::uint64_t object_id, std::vector<MemRegion> regions) const;
    // Address and length of a bound object, without a lease: valid only while the caller
    // guarantees the object stays bound.
    runtime::Task<std::optional<MemRegion>> object_ref(std::uint64_t object_id) const;
    runtime::Task<std::optional<LeasedObjectRef>> leased_object_ref(std::uint64_t object_id) const;
    // The same lease taken from plain code (the store's lock is held only for the lookup).
    std::optional<LeasedObjectRef> lease_now(std::uint64_t object_id) const;
    // lease_now of every id in order, under one hold of the store's lock: none as soon as one
    // object is not bound (the leases taken before it are dropped).
    std::optional<std::vector<LeasedObjectRef>> lease_many_now(const std::vector<std::uint64_t>& object_ids) const;
    // The same as object_ref from plain code (the lock is held only for the lookup).
    std::optional<MemRegion> ptr_len_blocking(std::uint64_t object_id) const;

    // Retirement: unbind (the range stays protected), then finish once unused.
    runtime::Task<std::optional<RetiredLocalObject>> retire_matching(std::uint64_t object_id, std::uint64_t offset,
                                                                     std::uint64_t len) const;
    runtime::Task<void> finish_retirement(std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) const;
    // Whether any bound or retiring object's range, a range being written or a fenced range
    // overlaps [offset, offset + len).
    runtime::Task<bool> range_in_use(std::uint64_t offset, std::uint64_t len) const;
    // The three above from plain code (each holds the store's lock for its bookkeeping only).
    std::optional<RetiredLocalObject> retire_matching_now(std::uint64_t object_id, std::uint64_t offset,
                                                          std::uint64_t len) const;
    void finish_retirement_now(std::uint64_t object_id, std::uint64_t offset, std::uint64_t len) const;
    bool range_in_use_now(std::uint64_t offset, std::uint64_t len) const;

    // Fences [offset, offset + len) of the arena (see RangeFence): until the fence is dropped,
    // writes and binds overlapping it are refused and range_in_use reports it in use. Throws
    // the arena bounds error when the range does not lie inside the arena.
    RangeFence fence_range(std::uint64_t offset, std::uint64_t len) const;

    // Arena base address and capacity (fixed for the store's life, so no lock is needed).
    MemRegion arena_ptr_len() const;
    std::uint64_t capacity() const;
    // Whether the arena is pinned host memory.
    bool is_pinned() const;

private:
    static runtime::Task<ArenaWrite> begin_write_in(std::shared_ptr<detail::LocalStoreShared> s, std::uint64_t offset,
                                                    std::uint64_t len);
    LocalStore(std::shared_ptr<detail::LocalStoreShared> state, std::shared_ptr<detail::TouchHooks> hooks)
        : state_(std::move(state)), touch_hooks_(std::move(hooks)) {}
    std::shared_ptr<detail::LocalStoreShared> state_;
    std::shared_ptr<detail::TouchHooks> touch_hooks_;
};

}  // namespace kestrum::transport

// The debug form names the type only.
template <>
struct fmt::formatter<kestrum::transport::LocalStore> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const kestrum::transport::LocalStore&, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format("LocalStore { .. }", ctx);
    }
};
