#pragma once
// What an object-file write is given (`StoragePayload`) and what its blocking part works on
// (`MaterializedStoragePayload`): a start address and a length plus whatever keeps those
// bytes in place. Dropping or releasing the materialized payload frees owned bytes, returns a
// pinned or aligned staging buffer to its pool (releasing its slot permit) or ends the lease
// on a local object (which lets a waiting retirement of that object go on).

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/storage/bounce_pool.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::storage {

class MaterializedStoragePayload {
public:
    explicit MaterializedStoragePayload(std::vector<std::uint8_t> bytes);
    explicit MaterializedStoragePayload(transport::pinned_pool::PinnedPoolBuf buf);
    explicit MaterializedStoragePayload(transport::LeasedObjectRef lease);
    MaterializedStoragePayload(BounceBuffer buf, std::uint64_t len);
    // Host memory the caller keeps in place until the write that uses it has ended (a joined
    // write of the caller's own buffer); nothing is held.
    static MaterializedStoragePayload borrowed(const std::uint8_t* data, std::uint64_t len);
    MaterializedStoragePayload(MaterializedStoragePayload&&) noexcept = default;
    MaterializedStoragePayload& operator=(MaterializedStoragePayload&&) noexcept = default;

    const std::uint8_t* data() const { return data_; }
    std::uint64_t len() const { return len_; }
    // Lets go of the bytes now (before the sync and rename of a write).
    void release();

private:
    MaterializedStoragePayload() = default;

    std::variant<std::monostate, std::vector<std::uint8_t>, transport::pinned_pool::PinnedPoolBuf,
                 transport::LeasedObjectRef, BounceBuffer>
        holder_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t len_ = 0;
};

// Produces the bytes of a write on the blocking thread that then writes them, so that staging
// (taking a buffer, copying into it) costs no hand-off of its own. Called at most once.
using PayloadStager = std::function<MaterializedStoragePayload()>;

class StoragePayload {
public:
    // A byte buffer owned by the payload.
    static StoragePayload owned(std::vector<std::uint8_t> bytes);
    // A pinned staging buffer whose length is the object's length (it may carry its slot permit).
    static StoragePayload pinned(transport::pinned_pool::PinnedPoolBuf buf);
    // An object that stays in the client's local arena; read in place under a lease.
    static StoragePayload local_object(transport::LocalStore store, std::uint64_t object_id,
                                       std::uint64_t expected_len);
    // An object already leased by the caller; written from the arena in place.
    static StoragePayload leased(transport::LeasedObjectRef lease);
    // The first `len` bytes of a pooled aligned staging buffer (written with O_DIRECT as they
    // are). Throws when `len` exceeds the buffer's capacity.
    static StoragePayload aligned(BounceBuffer buf, std::uint64_t len);

    // The bytes the write will produce.
    std::uint64_t len() const;
    // Turns the payload into bytes in memory that stay in place for the write. A local object
    // fails with "local object {} missing from arena" or "local object {} has {} bytes, expected {}".
    static runtime::Task<MaterializedStoragePayload> materialize(StoragePayload payload);

private:
    struct Owned {
        std::vector<std::uint8_t> bytes;
    };
    struct Pinned {
        transport::pinned_pool::PinnedPoolBuf buf;
    };
    struct Local {
        transport::LocalStore store;
        std::uint64_t object_id;
        std::uint64_t expected_len;
    };
    struct Leased {
        transport::LeasedObjectRef lease;
    };
    struct Aligned {
        BounceBuffer buf;
        std::uint64_t len;
    };
    using Kind = std::variant<Owned, Pinned, Local, Leased, Aligned>;
    explicit StoragePayload(Kind k) : v_(std::move(k)) {}
    static runtime::Task<MaterializedStoragePayload> materialize_local(Local local);
    Kind v_;
};

}  // namespace kestrum::storage
