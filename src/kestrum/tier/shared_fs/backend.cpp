#include "kestrum/tier/shared_fs/backend.hpp"

#include "kestrum/storage/file_batch.hpp"

#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/storage/bounce_pool.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/tier/scatter_copy.hpp"
#include "kestrum/tier/shared_fs/object_file.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::tier::shared_fs {

using runtime::Task;
using transport::pinned_pool::PinnedPoolBuf;

namespace detail {
// What the backend's operations use; each running operation holds it.
struct SharedFsCore {
    SharedFsCore(model::SegmentId id, storage::SharedFsStorage s) : segment_id(std::move(id)), storage(std::move(s)) {}
    model::SegmentId segment_id;
    storage::SharedFsStorage storage;
    std::atomic<std::uint64_t> used{0};
};
}  // namespace detail

namespace {

using Core = std::shared_ptr<detail::SharedFsCore>;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Error missing_ref() { return Error("shared-fs slot is missing its storage_ref"); }

// Why a slot's storage_ref may not be used here (for object `object_id`, when known), or none.
std::optional<std::string> ref_problem(const detail::SharedFsCore& core, const std::string& ref,
                                       std::optional<std::uint64_t> object_id) {
    // Refs carry the canonical root; one written with the root as configured here (by a node
    // that spells and does not resolve it the same way) is accepted too.
    const auto& root = core.storage.root_dir();
    auto name = parse_object_file_ref(root, ref);
    if (!name && core.storage.given_root_dir() != root) name = parse_object_file_ref(core.storage.given_root_dir(), ref);
    if (!name) return fmt::format("is not an object file under {}", debug_quote(root.string()));
    if (object_id && name->object_id != *object_id) {
        return fmt::format("names object {}, not {}", name->object_id, *object_id);
    }
    return std::nullopt;
}

// What an operation does with a storage_ref it may not use.
enum class Refusal : std::uint8_t {
    Miss,   // a read: the record that carried it describes no readable copy here
    Error,  // a write or a path request: a plain error
};

// The slot's file when its storage_ref may be used; otherwise throws by `refusal`. Never
// touches the filesystem.
std::filesystem::path checked_path(const detail::SharedFsCore& core, const Slot& slot,
                                   std::optional<std::uint64_t> object_id, Refusal refusal) {
    if (!slot.storage_ref) throw missing_ref();
    const auto& ref = *slot.storage_ref;
    if (auto problem = ref_problem(core, ref, object_id)) {
        auto message = fmt::format("shared-fs storage_ref {} {}", debug_quote(ref), *problem);
        if (refusal == Refusal::Miss) throw Error::with_cause(std::move(message), KestrumError::cache_miss(""));
        throw Error(std::move(message));
    }
    return std::filesystem::path(ref);
}

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    auto cur = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(cur, cur > kU64Max - n ? kU64Max : cur + n, std::memory_order_relaxed)) {
    }
}

void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    auto cur = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
    }
}

// Before a read, a file whose length differs from the slot's is refused without reading it
// (a huge file is never pulled into memory).
using storage::backend::check_file_length;

// After a read: the file may have changed between the check and the read.
void check_read_length(const std::filesystem::path& path, std::uint64_t actual, std::uint64_t expected) {
    if (actual != expected) throw storage::backend::object_length_mismatch(path, actual, expected);
}

Task<void> write_payload(Core core, storage::StoragePayload payload, std::filesystem::path path,
                         std::uint64_t object_id) {
    co_await core->storage.write_payload_to_path(std::move(payload), std::move(path), object_id, 1);
}

Task<std::uint64_t> used_of(Core core) { co_return core->used.load(std::memory_order_relaxed); }

Slot reserve_path(detail::SharedFsCore& core, const std::filesystem::path& path, std::uint64_t size) {
    saturating_add(core.used, size);
    return Slot{core.segment_id, utf8_lossy(path.native()), 0, size};
}

Task<std::optional<Slot>> do_reserve(Core core, std::filesystem::path path, std::uint64_t size) {
    co_return reserve_path(*core, path, size);
}

Task<void> do_free(Core core, Slot slot, std::optional<std::uint64_t> object_id) {
    std::exception_ptr failure;
    if (slot.storage_ref) {
        if (auto problem = ref_problem(*core, *slot.storage_ref, object_id)) {
            failure = std::make_exception_ptr(
                make_error("refusing to delete shared-fs storage_ref {}: it {}", debug_quote(*slot.storage_ref), *problem));
        } else {
            try {
                co_await core->storage.delete_file(std::filesystem::path(*slot.storage_ref));
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    // Lowered whatever happened: the reservation is gone for this client either way.
    saturating_sub(core->used, slot.size);
    if (failure) std::rethrow_exception(failure);
}

Task<void> do_write_bytes(Core core, std::uint64_t object_id, Slot slot, Bytes payload) {
    auto path = checked_path(*core, slot, std::nullopt, Refusal::Error);
    co_await write_payload(core, storage::StoragePayload::owned(std::move(payload)), std::move(path), object_id);
}

// Gathers into `dst` and zero-fills after the gathered bytes up to `stored_size`.
void gather_and_pad(std::uint8_t* dst, std::uint64_t stored_size, const std::vector<MemRegion>& regions) {
    auto gathered = SharedFsBackend::gather_into(reinterpret_cast<std::uint64_t>(dst), stored_size, regions);
    if (gathered < stored_size) std::memset(dst + gathered, 0, stored_size - gathered);
}

// Whether the file can be written straight from the caller's memory: one host region that
// holds the whole object, so there is nothing to gather or pad. Without a device every source
// is host memory.
bool writable_in_place(const std::vector<MemRegion>& regions, std::uint64_t stored_size) {
    return !transport::device_copies_possible() && regions.size() == 1 && regions.front().len == stored_size &&
           stored_size > 0 && regions.front().ptr != 0;
}

// Stages the regions for the file write, on the blocking thread that then writes them. When
// one host region holds the whole object, the file is written from it as it is (the direct
// write copies it once into an aligned buffer only when its address is not aligned): a pinned
// buffer would only add a copy, so none is asked for and the write slot is given back at once.
// Otherwise in a pinned buffer when one can be had (taking it may call into the CUDA runtime);
// else in a pooled aligned buffer, so the direct write needs no second copy.
storage::MaterializedStoragePayload stage_gathered(std::optional<runtime::Permit> pinned_slot,
                                                   const std::vector<MemRegion>& regions, std::uint64_t stored_size) {
    if (writable_in_place(regions, stored_size)) {
        pinned_slot.reset();
        return storage::MaterializedStoragePayload::borrowed(reinterpret_cast<const std::uint8_t*>(regions.front().ptr),
                                                             stored_size);
    }
    auto pinned = pinned_slot ? transport::pinned_pool::acquire_pinned_buf_holding(std::move(*pinned_slot), stored_size)
                              : std::nullopt;
    if (pinned) {
        if (pinned->capacity() < stored_size) {
            throw make_error("pinned staging slot is smaller than the {}-byte object", stored_size);
        }
        gather_and_pad(pinned->data(), stored_size, regions);
        pinned->set_len(stored_size);
        return storage::MaterializedStoragePayload(std::move(*pinned));
    }
    // No pinned buffer: its write slot, if one was held, was already given back.
    auto staging = storage::bounce_pool().acquire(stored_size);
    gather_and_pad(staging.data(), stored_size, regions);
    return storage::MaterializedStoragePayload(std::move(staging), stored_size);
}

// stage_gathered for a write that never waits for a pinned write slot: one is only taken when
// it is free at once (so a batch never waits on its own slots).
storage::MaterializedStoragePayload stage_gathered_now(const std::vector<MemRegion>& regions,
                                                       std::uint64_t stored_size) {
    auto slot = transport::pinned_pool::pinned_slot_semaphore(true)->try_acquire(1);
    return stage_gathered(std::move(slot), regions, stored_size);
}

Task<void> do_write_gathered(Core core, std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                             std::uint64_t stored_size) {
    auto path = checked_path(*core, slot, std::nullopt, Refusal::Error);
    // Only the wait for a pinned write slot happens here; taking the buffer, the gather and
    // the file write are one joined blocking job, which reads the caller's regions and so
    // must not outlive the call.
    auto pinned_slot =
        std::make_shared<runtime::Permit>(co_await transport::pinned_pool::pinned_slot_semaphore(true)->acquire());
    auto stage = [pinned_slot, regions = std::move(regions), stored_size] {
        return stage_gathered(std::move(*pinned_slot), regions, stored_size);
    };
    co_await core->storage.write_staged_to_path(stored_size, std::move(stage), std::move(path), object_id, 1);
}

Task<Bytes> do_read_cloned(Core core, std::uint64_t object_id, Slot slot) {
    auto path = checked_path(*core, slot, object_id, Refusal::Miss);
    if (core->storage.backend_kind() == storage::SharedFsBackendKind::Posix) {
        // The length check and the read in one blocking job: one hand-off instead of two.
        auto bytes = co_await storage::backend::posix_read_expecting(path, slot.size);
        check_read_length(path, bytes.size(), slot.size);
        co_return bytes;
    }
    co_await check_file_length(path, slot.size);
    auto bytes = co_await core->storage.read(path);
    check_read_length(path, bytes.size(), slot.size);
    co_return bytes;
}

Task<std::uint64_t> do_read_into(Core core, std::uint64_t object_id, Slot slot, std::uint64_t dst,
                                 std::uint64_t dst_len) {
    auto path = checked_path(*core, slot, object_id, Refusal::Miss);
    // The host read copies with memcpy, which must never be handed a null address.
    if (dst == 0 && dst_len > 0) throw Error("destination buffer pointer is null");
    // The length is checked before anything is read, in the same blocking job as the read
    // where the backend can.
    auto n = co_await core->storage.backend()->read_into_expecting(path, reinterpret_cast<std::uint8_t*>(dst), dst_len,
                                                                   slot.size);
    check_read_length(path, n, slot.size);
    co_return n;
}

// Copies owned bytes across the regions on the blocking pool (joined: it writes the caller's
// memory, possibly on a GPU).
Task<std::uint64_t> scatter_owned(Bytes bytes, std::vector<MemRegion> regions) {
    auto job = [bytes = std::move(bytes), regions = std::move(regions)] {
        return scatter_copy_payload(reinterpret_cast<std::uint64_t>(bytes.data()), bytes.size(), regions);
    };
    co_return co_await runtime::spawn_blocking_joined(std::move(job));
}

Task<std::uint64_t> do_read_into_scatter(Core core, std::uint64_t object_id, Slot slot,
                                         std::vector<MemRegion> regions) {
    auto path = checked_path(*core, slot, object_id, Refusal::Miss);
    co_await check_file_length(path, slot.size);
    if (regions.size() == 1) {
        auto n = co_await core->storage.read_into_device(path, regions[0].ptr, regions[0].len);
        check_read_length(path, n, slot.size);
        co_return n;
    }
    auto bytes = co_await core->storage.read(path);
    check_read_length(path, bytes.size(), slot.size);
    co_return co_await scatter_owned(std::move(bytes), std::move(regions));
}

using storage::backend::ObjectFileBytes;

Task<std::vector<Result<ObjectFileBytes>>> do_read_batch(Core core, std::vector<ObjectFileRead> reads, bool pinned) {
    const auto n = reads.size();
    std::vector<std::optional<Error>> refused(n);
    std::vector<storage::backend::ObjectFileRead> files;
    files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            auto path = checked_path(*core, reads[i].slot, reads[i].object_id, Refusal::Miss);
            files.push_back({std::move(path), reads[i].slot.size});
        } catch (...) {
            refused[i] = to_error(std::current_exception());
        }
    }
    auto reading = storage::backend::posix_read_batch(std::move(files), pinned);
    auto read = co_await std::move(reading);
    co_return storage::in_item_order<ObjectFileBytes>(refused, std::move(read),
                                                      [](auto r) { return Result<ObjectFileBytes>(std::move(r)); });
}

Task<std::vector<Result<void>>> do_write_gathered_batch(Core core, std::vector<ObjectFileWrite> writes) {
    const auto n = writes.size();
    std::vector<std::optional<Error>> refused(n);
    std::vector<storage::StagedFileWrite> files;
    files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& w = writes[i];
        try {
            auto path = checked_path(*core, w.slot, std::nullopt, Refusal::Error);
            // Taking a pinned buffer, the gather and the file write happen in the batch's job,
            // which reads the caller's regions: the batch is joined.
            auto stage = [regions = std::move(w.regions), stored_size = w.stored_size] {
                return stage_gathered_now(regions, stored_size);
            };
            files.push_back({w.stored_size, std::move(stage), std::move(path), w.object_id, 1});
        } catch (...) {
            refused[i] = to_error(std::current_exception());
        }
    }
    auto writing = core->storage.write_staged_batch(std::move(files));
    auto written = co_await std::move(writing);
    co_return storage::in_item_order<void>(refused, std::move(written), [](auto r) {
        return r.ok() ? Result<void>() : Result<void>(r.error());
    });
}

Task<PinnedPoolBuf> do_read_pinned(Core core, Slot slot, PinnedPoolBuf buf) {
    auto path = checked_path(*core, slot, std::nullopt, Refusal::Miss);
    co_await check_file_length(path, slot.size);
    auto filled = co_await core->storage.read_owned_pinned(path, std::move(buf));
    check_read_length(path, filled.len(), slot.size);
    co_return filled;
}

Task<void> do_write_local_object(Core core, std::uint64_t object_id, Slot slot, transport::LeasedObjectRef lease) {
    auto path = checked_path(*core, slot, std::nullopt, Refusal::Error);
    if (lease.len() != slot.size) {
        throw make_error("local object {} has {} bytes, expected {}", object_id, lease.len(), slot.size);
    }
    co_await write_payload(core, storage::StoragePayload::leased(std::move(lease)), std::move(path), object_id);
}

}  // namespace

SharedFsBackend::SharedFsBackend(model::SegmentId segment_id, storage::SharedFsStorage storage)
    : core_(std::make_shared<detail::SharedFsCore>(std::move(segment_id), std::move(storage))) {}

const model::SegmentId& SharedFsBackend::segment_id() const { return core_->segment_id; }
const storage::SharedFsStorage& SharedFsBackend::storage() const { return core_->storage; }

std::string SharedFsBackend::debug() const {
    return fmt::format("SharedFsBackend {{ segment_id: {}, storage: {}, used: {} }}", core_->segment_id.debug(),
                       core_->storage.fmt(), core_->used.load(std::memory_order_relaxed));
}

Task<std::uint64_t> SharedFsBackend::capacity_used() { return used_of(core_); }

Task<std::optional<Slot>> SharedFsBackend::reserve(ReserveRequest request) {
    // The key is only borrowed for this call, so the path is made now.
    auto path = storage::layout::object_path(core_->storage.root_dir(), request.key, request.object_id, request.version);
    return do_reserve(core_, std::move(path), request.size);
}

// Each operation hands the shared core and its own arguments to the coroutine that does the
// work, so nothing refers to the caller's frame or to this object.
Task<void> SharedFsBackend::free(Slot slot) { return do_free(core_, std::move(slot), std::nullopt); }

Task<void> SharedFsBackend::free_object(std::uint64_t object_id, Slot slot) {
    return do_free(core_, std::move(slot), object_id);
}

Task<void> SharedFsBackend::write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) {
    return do_write_bytes(core_, object_id, std::move(slot), std::move(payload));
}

Task<void> SharedFsBackend::write_gathered(std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                           std::uint64_t stored_size) {
    return do_write_gathered(core_, object_id, std::move(slot), std::move(regions), stored_size);
}

Task<Bytes> SharedFsBackend::read_cloned(std::uint64_t object_id, Slot slot) {
    return do_read_cloned(core_, object_id, std::move(slot));
}

Task<std::uint64_t> SharedFsBackend::read_into(std::uint64_t object_id, Slot slot, std::uint64_t dst,
                                               std::uint64_t dst_len) {
    return do_read_into(core_, object_id, std::move(slot), dst, dst_len);
}

Task<std::uint64_t> SharedFsBackend::read_into_scatter(std::uint64_t object_id, Slot slot,
                                                       std::vector<MemRegion> regions) {
    return do_read_into_scatter(core_, object_id, std::move(slot), std::move(regions));
}

Task<std::optional<MemRegion>> SharedFsBackend::object_ref(std::uint64_t) { co_return std::nullopt; }

bool SharedFsBackend::does_file_batches() const {
    return core_->storage.backend_kind() == storage::SharedFsBackendKind::Posix;
}

Task<std::vector<Result<ObjectFileBytes>>> SharedFsBackend::read_batch(std::vector<ObjectFileRead> reads, bool pinned) {
    return do_read_batch(core_, std::move(reads), pinned);
}

Task<std::vector<Result<void>>> SharedFsBackend::write_gathered_batch(std::vector<ObjectFileWrite> writes) {
    return do_write_gathered_batch(core_, std::move(writes));
}

std::optional<runtime::Permit> SharedFsBackend::read_permit_here() const {
    if (!does_file_batches()) return std::nullopt;
    return storage::backend::read_io_semaphore().try_acquire(1);
}

ObjectFileBytes SharedFsBackend::read_file_here(std::uint64_t object_id, const Slot& slot,
                                                [[maybe_unused]] runtime::Permit permit) const {
    auto path = checked_path(*core_, slot, object_id, Refusal::Miss);
    return storage::backend::read_batch_file({std::move(path), slot.size}, false);
}

std::uint64_t SharedFsBackend::read_into_here(std::uint64_t object_id, const Slot& slot, std::uint8_t* dst,
                                              std::uint64_t dst_len, [[maybe_unused]] runtime::Permit permit) const {
    auto path = checked_path(*core_, slot, object_id, Refusal::Miss);
    if (dst == nullptr && dst_len > 0) throw Error("destination buffer pointer is null");
    auto n = storage::backend::read_file_into_buf(path, dst, dst_len, slot.size);
    check_read_length(path, n, slot.size);
    return n;
}

Slot SharedFsBackend::reserve_now(const ReserveRequest& request) {
    return reserve_path(*core_,
                        storage::layout::object_path(core_->storage.root_dir(), request.key, request.object_id,
                                                     request.version),
                        request.size);
}

std::optional<runtime::Permit> SharedFsBackend::write_permit_here() const {
    if (!does_file_batches()) return std::nullopt;
    return storage::backend::write_io_semaphore().try_acquire(1);
}

void SharedFsBackend::write_gathered_here(std::uint64_t object_id, const Slot& slot,
                                          const std::vector<MemRegion>& regions, std::uint64_t stored_size,
                                          runtime::Permit permit, const runtime::Executor& ex) const {
    auto path = checked_path(*core_, slot, std::nullopt, Refusal::Error);
    const storage::PayloadStager stage = [&regions, stored_size] { return stage_gathered_now(regions, stored_size); };
    core_->storage.write_staged_here(stored_size, stage, path, object_id, 1, std::move(permit), ex);
}

void SharedFsBackend::prewarm_spare_pool(std::uint64_t size, const runtime::Executor& ex) const {
    if (const auto& pool = core_->storage.spare_pool()) pool->prepare(size, ex);
}

std::filesystem::path SharedFsBackend::slot_path(const Slot& slot) const {
    return checked_path(*core_, slot, std::nullopt, Refusal::Miss);
}

Task<PinnedPoolBuf> SharedFsBackend::read_pinned(Slot slot, PinnedPoolBuf buf) {
    return do_read_pinned(core_, std::move(slot), std::move(buf));
}

Task<void> SharedFsBackend::write_local_object(std::uint64_t object_id, Slot slot, transport::LeasedObjectRef lease) {
    return do_write_local_object(core_, object_id, std::move(slot), std::move(lease));
}

std::uint64_t SharedFsBackend::gather_into(std::uint64_t dst, std::uint64_t stored_size,
                                           std::span<const MemRegion> regions) {
    std::vector<transport::cuda::CopyEntry> entries;
    entries.reserve(regions.size());
    std::uint64_t offset = 0;
    for (const auto& region : regions) {
        if (region.len == 0) continue;
        if (region.ptr == 0) throw Error("source buffer pointer is null");
        if (region.len > stored_size - offset) {
            throw make_error("gather payload overflows stored_size ({})", stored_size);
        }
        entries.push_back({dst + offset, region.ptr, region.len});
        offset += region.len;
    }
    transport::cuda::copy_caller_aware_batch_impl(entries, false);
    return offset;
}

}  // namespace kestrum::tier::shared_fs
