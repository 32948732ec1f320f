/*
 * Carries the bytes of a storage write from whichever source holds them to one plain pointer and
 * length. StoragePayload is a variant of sources; materialize consumes it and moves the source
 * into a MaterializedStoragePayload, which keeps the owner alive beside a view of its bytes. Only
 * a local object needs a lookup at that point; the other sources are just moved.
 */
#include "kestrum/storage/payload.hpp"

#include "kestrum/error/error.hpp"

namespace kestrum::storage {

MaterializedStoragePayload::MaterializedStoragePayload(std::vector<std::uint8_t> bytes)
    : holder_(std::move(bytes)) {
    // The view is taken from the member after the move, not from the argument, so it points into
    // the storage this object now owns.
    auto& held = std::get<std::vector<std::uint8_t>>(holder_);
    data_ = held.data();
    len_ = held.size();
}

MaterializedStoragePayload::MaterializedStoragePayload(transport::pinned_pool::PinnedPoolBuf buf)
    : holder_(std::move(buf)) {
    auto& held = std::get<transport::pinned_pool::PinnedPoolBuf>(holder_);
    data_ = held.data();
    len_ = held.len();
}

MaterializedStoragePayload::MaterializedStoragePayload(transport::LeasedObjectRef lease) : holder_(std::move(lease)) {
    auto& held = std::get<transport::LeasedObjectRef>(holder_);
    data_ = held.data();
    len_ = held.len();
}

// The length is passed separately because a bounce buffer may be larger than its contents. It is
// not checked here; StoragePayload::aligned does that.
MaterializedStoragePayload::MaterializedStoragePayload(BounceBuffer buf, std::uint64_t len)
    : holder_(std::move(buf)), len_(len) {
    data_ = std::get<BounceBuffer>(holder_).data();
}

// No owner is stored, so the caller must keep the bytes alive for as long as the result is used.
MaterializedStoragePayload MaterializedStoragePayload::borrowed(const std::uint8_t* data, std::uint64_t len) {
    MaterializedStoragePayload out;
    out.data_ = data;
    out.len_ = len;
    return out;
}

// Replacing the holder destroys the owner, so the view is cleared with it and cannot point at
// freed bytes.
void MaterializedStoragePayload::release() {
    holder_ = std::monostate{};
    data_ = nullptr;
    len_ = 0;
}

StoragePayload StoragePayload::owned(std::vector<std::uint8_t> bytes) { return StoragePayload(Owned{std::move(bytes)}); }

StoragePayload StoragePayload::pinned(transport::pinned_pool::PinnedPoolBuf buf) {
    return StoragePayload(Pinned{std::move(buf)});
}

// Records only where to find the object; whether it exists and has this length is checked in
// materialize_local.
StoragePayload StoragePayload::local_object(transport::LocalStore store, std::uint64_t object_id,
                                            std::uint64_t expected_len) {
    return StoragePayload(Local{std::move(store), object_id, expected_len});
}

StoragePayload StoragePayload::leased(transport::LeasedObjectRef lease) {
    return StoragePayload(Leased{std::move(lease)});
}

StoragePayload StoragePayload::aligned(BounceBuffer buf, std::uint64_t len) {
    if (len > buf.capacity()) throw make_error("staging length {} exceeds its capacity {}", len, buf.capacity());
    return StoragePayload(Aligned{std::move(buf), len});
}

// For a local object this is the expected length, given without a lookup. materialize_local
// rejects a different size, so a successful materialize yields the length reported here.
std::uint64_t StoragePayload::len() const {
    if (auto* o = std::get_if<Owned>(&v_)) return o->bytes.size();
    if (auto* p = std::get_if<Pinned>(&v_)) return p->buf.len();
    if (auto* l = std::get_if<Leased>(&v_)) return l->lease.len();
    if (auto* a = std::get_if<Aligned>(&v_)) return a->len;
    return std::get<Local>(v_).expected_len;
}

runtime::Task<MaterializedStoragePayload> StoragePayload::materialize_local(Local local) {
    auto lease = co_await local.store.leased_object_ref(local.object_id);
    if (!lease) throw make_error("local object {} missing from arena", local.object_id);
    if (lease->len() != local.expected_len) {
        throw make_error("local object {} has {} bytes, expected {}", local.object_id, lease->len(),
                         local.expected_len);
    }
    co_return MaterializedStoragePayload(std::move(*lease));
}

runtime::Task<MaterializedStoragePayload> StoragePayload::materialize(StoragePayload payload) {
    // The source moves into this coroutine's frame first, and each branch then moves it on. The
    // final std::get is reached only when the four other alternatives have been ruled out.
    Kind v = std::move(payload.v_);
    if (auto* o = std::get_if<Owned>(&v)) co_return MaterializedStoragePayload(std::move(o->bytes));
    if (auto* p = std::get_if<Pinned>(&v)) co_return MaterializedStoragePayload(std::move(p->buf));
    if (auto* l = std::get_if<Leased>(&v)) co_return MaterializedStoragePayload(std::move(l->lease));
    if (auto* a = std::get_if<Aligned>(&v)) co_return MaterializedStoragePayload(std::move(a->buf), a->len);
    co_return co_await materialize_local(std::move(std::get<Local>(v)));
}

}  // namespace kestrum::storage
