#pragma once
// The batch reads into caller memory: whole objects, byte ranges, and the submit-only read of
// objects held in this node's arena. Regions may lie in host or GPU memory; an object's bytes
// fill its regions in order, each region from its first byte before the next, and capacity
// beyond the object is never written.
//
// The two gathering reads never fail as a whole: one result per item, in item order. They do
// the metadata work once for the batch, copy every object held in the local arena with one
// job on the blocking pool and one batched copy, and read the rest concurrently (shared-
// filesystem objects through the scatter read pipeline). The source bytes of a local object
// stay leased from the moment the item is classified until its copy has ended, so an eviction
// or a remove meanwhile can never hand the caller another object's bytes. Nothing writes into a
// caller's region after the call has returned: the local copy job is always waited for, also
// when the deadline has run out (the items then report the time-out).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// One whole-object item: the key and where its bytes go.
struct ScatterGetItem {
    std::string key;
    std::vector<transport::MemRegion> regions;
};

// One byte-range item: bytes [offset, offset + length) of the key's object.
struct RangeScatterGetItem {
    std::string key;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<transport::MemRegion> regions;
};

// The copies queued by a submit-only read: the event that completes behind them (none when
// nothing is outstanding, e.g. host copies that are already done) and the leases that keep the
// source objects in place until then. Move-only. Destroying it before the copies have ended
// waits for them first, so the leases never end while a copy still reads the arena.
class LocalCopySubmission {
public:
    LocalCopySubmission() = default;
    LocalCopySubmission(std::optional<transport::cuda::CudaCopyEvent> event,
                        std::vector<transport::LeasedObjectRef> leases);
    LocalCopySubmission(LocalCopySubmission&& other) noexcept;
    LocalCopySubmission& operator=(LocalCopySubmission&& other) noexcept;
    LocalCopySubmission(const LocalCopySubmission&) = delete;
    LocalCopySubmission& operator=(const LocalCopySubmission&) = delete;
    ~LocalCopySubmission();

    // Whether copies may still be outstanding (an event was recorded and not yet seen complete).
    bool has_event() const { return event_.has_value(); }
    // Non-blocking: true once every queued copy has ended; the event and the leases are then
    // released. Throws the runtime's error.
    bool is_complete();
    // Blocks until every queued copy has ended, then releases the event and the leases.
    void synchronize();

private:
    void finish() noexcept;

    std::optional<transport::cuda::CudaCopyEvent> event_;
    std::vector<transport::LeasedObjectRef> leases_;
};

// Reads whole objects; the request deadline comes from options.timeout_ms and every step runs
// under it. One result per item: the bytes written (the object's size) or the item's error.
runtime::Task<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch(ClientPtr client,
                                                                        std::vector<ScatterGetItem> items,
                                                                        model::GetOptions options);

// The same under a given request deadline.
runtime::Task<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_within(ClientPtr client,
                                                                               std::vector<ScatterGetItem> items,
                                                                               model::GetOptions options,
                                                                               runtime::RequestDeadline deadline);

// The same batch served on the calling thread when nothing of it needs I/O: every item is a
// miss the negative cache knows, or an object of this node's arena found through the metadata
// cache or the local object table. The lookup, the leases, the copy into the caller's regions
// (host memory only), the tally and the metrics then run here, with no task started and no
// thread woken, and the results are those get_raw_scatter_batch_within would give. A batch of
// one object whose record the metadata cache holds and which lies on a POSIX shared filesystem
// is served here too: this thread opens, reads and closes its file (shared_fs_pipeline::read_here).
// None, with `items` unchanged, when the calling thread is a runtime thread, device memory is
// possible in this process, the deadline is gone, or some item needs other I/O; the caller then
// takes the coroutine path under the same deadline.
std::optional<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_here(const ClientPtr& client,
                                                                             std::vector<ScatterGetItem>& items,
                                                                             const model::GetOptions& options,
                                                                             const runtime::RequestDeadline& deadline);

// The leases a batch read hands back instead of copying (one entry per item): an item whose object
// lies in this node's arena, directly or as the local copy of a shared-filesystem object, and
// whose regions could hold it, gets its lease here and its result is the object's length, as if
// copied; nothing is written into its regions. Every other item is read into its regions.
using LentLeases = std::vector<std::optional<transport::LeasedObjectRef>>;

// get_raw_scatter_batch_found on the calling thread, for records found in memory (`found`, one per
// item, as settled_answers gives them): the same conditions, steps and results as
// get_raw_scatter_batch_here, without a second lookup. None, with `items` unchanged, when the
// batch needs the coroutine path. With `lend` (one entry per item), arena objects are lent.
std::optional<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_found_here(
    const ClientPtr& client, std::vector<ScatterGetItem>& items, const std::vector<LookupResult>& found,
    const model::GetOptions& options, const runtime::RequestDeadline& deadline, LentLeases* lend = nullptr);

// get_raw_scatter_batch for a thread that waits for it (not a runtime thread): served here when
// get_raw_scatter_batch_here can, else run on `runtime` with block_on, under one deadline.
std::vector<Result<std::uint64_t>> get_raw_scatter_batch_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                                  std::vector<ScatterGetItem> items,
                                                                  model::GetOptions options);

// The same for items whose metadata the caller has already looked up: `found` is
// lookup_objects' answer for the items' keys, one per item in item order (a different count is
// an error). The records are used as they are, so nothing is looked up twice; an object that
// has left the arena since is a miss. With `lend` (one entry per item), arena objects are lent.
runtime::Task<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_found(
    ClientPtr client, std::vector<ScatterGetItem> items, std::vector<LookupResult> found, model::GetOptions options,
    runtime::RequestDeadline deadline, std::shared_ptr<LentLeases> lend = nullptr);

// Reads one byte range per item; each distinct key is looked up and located once. One result
// per item: the range length or the item's error.
runtime::Task<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch(ClientPtr client,
                                                                              std::vector<RangeScatterGetItem> items,
                                                                              model::GetOptions options);

// The same under a given request deadline.
runtime::Task<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch_within(
    ClientPtr client, std::vector<RangeScatterGetItem> items, model::GetOptions options,
    runtime::RequestDeadline deadline);

// The range batch served on the calling thread when nothing of it needs I/O, as
// get_raw_scatter_batch_here serves whole objects: every distinct key is a miss the negative
// cache knows or an object of this node's arena, and every such object is still there to lease.
// The results, metrics and summary line are those of get_raw_range_scatter_batch_within. None,
// with `items` unchanged, otherwise.
std::optional<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch_here(
    const ClientPtr& client, std::vector<RangeScatterGetItem>& items, const model::GetOptions& options,
    const runtime::RequestDeadline& deadline);

// get_raw_range_scatter_batch for a thread that waits for it (not a runtime thread): served here
// when get_raw_range_scatter_batch_here can, else run on `runtime` with block_on, under one
// deadline.
std::vector<Result<std::uint64_t>> get_raw_range_scatter_batch_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                                        std::vector<RangeScatterGetItem> items,
                                                                        model::GetOptions options);

// Queues the copies of objects that all lie in this node's arena (directly, or as local copies
// of shared-filesystem objects) and returns without waiting for them. All or nothing: the first
// item that cannot be served so fails the call and nothing is queued.
runtime::Task<LocalCopySubmission> get_raw_scatter_batch_submit_local(ClientPtr client,
                                                                      std::vector<ScatterGetItem> items,
                                                                      model::GetOptions options);

}  // namespace kestrum::client
