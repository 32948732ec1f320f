#pragma once
// The shared-filesystem tier: each object is one file under the shared root, an unbounded
// tier. A reservation only names the object's file (in the slot's `storage_ref`) and counts
// its bytes; a write produces the file atomically; reads go through the storage's backend
// (POSIX, or GPUDirect Storage straight into GPU memory); free deletes the file or recycles it
// into the spare pool. `used` is this client's own count of reserved bytes, not what is on disk.
//
// A `storage_ref` may come from a metadata record that any peer can write. It is used only
// when it names an object file of this root in the layout's own form (object_file.hpp), and a
// read that knows the object also requires the name's id to be that object's: anything else
// is a cache miss on read and a refusal on free, never a file operation. A read also fails
// when the file does not hold exactly the slot's size, so no caller takes a short or overlong
// file for the object.
//
// Shared by the client, the tier registry and the tasks that use it. Running operations hold
// the backend's state themselves, so they never read through a backend that went away.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::tier::shared_fs {

namespace detail {
struct SharedFsCore;
}

// One object of a batch read or write.
struct ObjectFileRead {
    std::uint64_t object_id = 0;
    Slot slot;
};
struct ObjectFileWrite {
    std::uint64_t object_id = 0;
    Slot slot;
    std::vector<MemRegion> regions;  // caller memory, gathered in order
    std::uint64_t stored_size = 0;
};

class SharedFsBackend : public TierBackend {
public:
    SharedFsBackend(model::SegmentId segment_id, storage::SharedFsStorage storage);

    const model::SegmentId& segment_id() const;
    const storage::SharedFsStorage& storage() const;

    // ---- TierBackend ----
    // `SharedFsBackend { segment_id: .., storage: .., used: N }`.
    std::string debug() const override;
    TierClass tier_class() const override { return TierClass::SharedFs; }
    TierCapabilities capabilities() const override { return {1, 1, 0, 2}; }
    std::uint64_t capacity_total() const override { return std::numeric_limits<std::uint64_t>::max(); }
    runtime::Task<std::uint64_t> capacity_used() override;
    // Names the file from the key, id and version and counts the size; never none, and no
    // file or directory is touched. `used` saturates at the largest u64.
    runtime::Task<std::optional<Slot>> reserve(ReserveRequest request) override;
    // The same reservation made on the calling thread.
    Slot reserve_now(const ReserveRequest& request);
    // Deletes or recycles the slot's file (a missing file counts as deleted) and lowers `used`
    // by the slot's size, floored at 0, whatever the outcome. A slot without a storage_ref
    // succeeds; one that names no object file of this root is refused.
    runtime::Task<void> free(Slot slot) override;
    runtime::Task<void> write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) override;
    // Gathers the regions into a pinned staging buffer (a pooled 4096-aligned pageable buffer
    // when the pinned pool has none), zero-fills it up to `stored_size` and writes the file.
    runtime::Task<void> write_gathered(std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                       std::uint64_t stored_size) override;
    runtime::Task<Bytes> read_cloned(std::uint64_t object_id, Slot slot) override;
    // Into one host buffer.
    runtime::Task<std::uint64_t> read_into(std::uint64_t object_id, Slot slot, std::uint64_t dst,
                                           std::uint64_t dst_len) override;
    // One region: straight into it through the backend (a GPU region with GPUDirect Storage).
    // Otherwise the file is read once and split across the regions.
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t object_id, Slot slot,
                                                   std::vector<MemRegion> regions) override;
    // Always none: files cannot be handed out in place.
    runtime::Task<std::optional<MemRegion>> object_ref(std::uint64_t object_id) override;

    // ---- further operations ----
    // Prepares the spare pool for the fixed object size, when the storage has one.
    void prewarm_spare_pool(std::uint64_t size, const runtime::Executor& ex) const;
    // The slot's file. Throws "shared-fs slot is missing its storage_ref", or the miss error
    // when the storage_ref names no object file of this root.
    std::filesystem::path slot_path(const Slot& slot) const;
    // Fills a pinned staging buffer with the object's file; on error the buffer is dropped.
    runtime::Task<transport::pinned_pool::PinnedPoolBuf> read_pinned(Slot slot,
                                                                      transport::pinned_pool::PinnedPoolBuf buf);
    // Whether read_batch and write_gathered_batch hand their files to the blocking pool as a
    // few joined jobs (the POSIX backend). Otherwise callers do each object on its own, and
    // GPUDirect Storage keeps its own path.
    bool does_file_batches() const;
    // Reads the objects' files as one file batch (storage/file_batch.hpp); one result per
    // object, in order: the file's bytes, in a pinned staging buffer when `pinned` and one is
    // free at once, or the error read_cloned would give (a storage_ref that may not be used is a
    // miss, a file whose length is not the slot's size fails).
    runtime::Task<std::vector<Result<storage::backend::ObjectFileBytes>>> read_batch(std::vector<ObjectFileRead> reads,
                                                                                    bool pinned);
    // The read of one object's file on the calling thread, for a thread outside the runtime that
    // does its own file I/O: a permit of the process-wide read semaphore when the storage reads
    // with POSIX calls and one is free at once (none otherwise: the caller then reads through
    // read_batch), and with it the read itself, with read_batch's checks (a storage_ref that may
    // not be used is a miss, a file whose length is not the slot's size fails before it is read,
    // a file recycled during the read fails) and its direct I/O with the buffered fall-back.
    // read_file_here reads into a pooled staging buffer; read_into_here straight into `dst`
    // (host memory, `dst_len` bytes), with read_into's checks. The permit ends with the read.
    std::optional<runtime::Permit> read_permit_here() const;
    storage::backend::ObjectFileBytes read_file_here(std::uint64_t object_id, const Slot& slot,
                                                     runtime::Permit permit) const;
    std::uint64_t read_into_here(std::uint64_t object_id, const Slot& slot, std::uint8_t* dst, std::uint64_t dst_len,
                                 runtime::Permit permit) const;
    // write_gathered for many objects, their files written as one file batch: one result per
    // object, in order. The jobs read the callers' regions and publish the files, so the call
    // returns only when they have ended, also when it was cancelled (objects not started then
    // fail with the Cancelled error and leave no file).
    runtime::Task<std::vector<Result<void>>> write_gathered_batch(std::vector<ObjectFileWrite> writes);
    // The write of one object's file on the calling thread, for a thread outside the runtime
    // that does its own file I/O: a permit of the process-wide write semaphore when the storage
    // writes with POSIX calls and one is free at once (none otherwise: the caller then writes
    // through the runtime), and with it the write itself, as one file of write_gathered_batch
    // writes it (a pinned staging buffer only when a slot is free at once, else straight from a
    // single host region that holds the object or through a pooled aligned buffer; a spare file
    // or a temporary name renamed into place, direct I/O with its buffered fall-back, the
    // target removed when the write fails). `ex` is where the spare pool starts a refill. The
    // permit ends with the write. Throws the write's error.
    std::optional<runtime::Permit> write_permit_here() const;
    void write_gathered_here(std::uint64_t object_id, const Slot& slot, const std::vector<MemRegion>& regions,
                             std::uint64_t stored_size, runtime::Permit permit, const runtime::Executor& ex) const;
    // Writes a local-DRAM object (already leased by the caller) from the arena in place. The
    // lease ends when the write is done with the bytes.
    runtime::Task<void> write_local_object(std::uint64_t object_id, Slot slot, transport::LeasedObjectRef lease);
    // free() for a caller that knows which object the slot belongs to (from its metadata
    // record): refuses as well when the file name carries another object's id.
    runtime::Task<void> free_object(std::uint64_t object_id, Slot slot);

    // Copies the regions in order to `dst` as one caller-aware batch (host or GPU memory) and
    // returns the bytes gathered. Blocking. Empty regions are skipped; throws "source buffer
    // pointer is null" or "gather payload overflows stored_size ({})" before copying anything.
    static std::uint64_t gather_into(std::uint64_t dst, std::uint64_t stored_size,
                                     std::span<const MemRegion> regions);

private:
    std::shared_ptr<detail::SharedFsCore> core_;
};

}  // namespace kestrum::tier::shared_fs
