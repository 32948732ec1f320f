#pragma once
// Transport: the data-plane interface through which a node serves its LocalStore to peers and
// reads, writes and touches objects in a peer's store. An implementation must provide
// serve_local, read and touch; every other operation has a default here. The defaults express
// gather writes and reads into caller memory through read / write_at and one owned host
// buffer; the `_with_md` and source-region operations (one-sided transports only) refuse.
//
// Every asynchronous operation throws kestrum::Error on failure. Parameters are taken by value
// so that a coroutine never refers to its caller's temporaries after suspending.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::transport {

// The typed cause of a peer's answer that it does not hold an object (evicted, removed or never
// there). The peer itself answered, so this is the object's absence, not the peer's failure.
struct ObjectNotHeld {
    std::string endpoint;
    std::uint64_t object_id = 0;
};

// "endpoint {} does not hold object {}" with its ObjectNotHeld cause.
Error object_not_held(std::string endpoint, std::uint64_t object_id);
inline bool is_object_not_held(const Error& error) { return error.cause_as<ObjectNotHeld>() != nullptr; }

// One exported source region: where its bytes lie in the exporting process.
struct RawRegion {
    std::uint64_t ptr = 0;       // address of the first byte in the exporting process
    std::uint64_t len = 0;       // length in bytes
    std::uint8_t mem_type = 0;   // 0 host memory, 1 GPU memory
    std::uint64_t device_id = 0; // GPU ordinal of a GPU region

    friend bool operator==(const RawRegion&, const RawRegion&) = default;
};

// Memory regions exported for a peer to pull, with the exporter's transport metadata.
struct TransportSource {
    Bytes md;                          // the exporting node's transport metadata
    std::vector<RawRegion> regions;    // one per exported source region
    std::shared_ptr<void> keepalive;   // held only to be released with the record
};

// One write of a batch pushed to one peer: host or GPU `sources` packed from the start and
// zero-padded to exactly `stored_size` bytes at `offset` of the peer's arena.
struct GatherWrite {
    std::uint64_t offset = 0;
    std::vector<MemRegion> sources;
    std::uint64_t stored_size = 0;
};

// One read of a batch from one peer: the whole object scattered over `regions`, or with
// `range` the bytes [range_offset, range_offset + range_len) of it.
struct ScatterRead {
    std::uint64_t object_id = 0;
    std::vector<MemRegion> regions;
    bool range = false;
    std::uint64_t range_offset = 0;
    std::uint64_t range_len = 0;
};

class Transport {
public:
    virtual ~Transport() = default;

    // Whether the local arena should live in pinned host memory. Default: false.
    virtual bool prefers_pinned_host_arena() const;

    // Starts serving `store`; returns the endpoint peers must use. Called once, by client start.
    virtual runtime::Task<std::string> serve_local(std::string bind_addr, LocalStore store) = 0;
    // Stops what serve_local started and releases the stores it served; completes once that is
    // done. Default: nothing to stop.
    virtual runtime::Task<void> stop_serving();
    // The bytes of object `object_id` held by the peer at `endpoint`.
    virtual runtime::Task<Bytes> read(std::string endpoint, std::uint64_t object_id) = 0;
    // Writes `bytes` at `offset` of the peer's arena. Default: refuses.
    virtual runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, Bytes bytes);
    // Marks the object recently used on its holder.
    virtual runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) = 0;

    // Gathers `sources` (host or GPU) into exactly `stored_size` zero-padded bytes and sends
    // them with write_at.
    virtual runtime::Task<void> write_gathered_at(std::string endpoint, std::uint64_t offset, std::vector<MemRegion> sources,
                                    std::uint64_t stored_size);
    // Reads a whole object into [dst, dst + dst_len) (host or GPU); returns the object length.
    virtual runtime::Task<std::uint64_t> read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                          std::uint64_t dst_len);
    // Reads a whole object scattered over `regions` in order; returns the object length.
    virtual runtime::Task<std::uint64_t> read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                  std::vector<MemRegion> regions);
    // Reads bytes [range_offset, range_offset + range_len) of an object scattered over
    // `regions`; returns range_len.
    virtual runtime::Task<std::uint64_t> read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                        std::uint64_t range_offset, std::uint64_t range_len,
                                                        std::vector<MemRegion> regions);

    // The writes of a batch to one peer, in order: per write none, or its error. Default: each
    // with write_gathered_at, one after another.
    virtual runtime::Task<std::vector<std::optional<Error>>> write_gathered_at_many(std::string endpoint,
                                                                                  std::vector<GatherWrite> writes);
    // The reads of a batch from one peer, in order: per read the object length (the range
    // length for a range), or its error. Default: each with read_into_scatter or
    // read_range_into_scatter, one after another.
    virtual runtime::Task<std::vector<Result<std::uint64_t>>> read_many_into_scatter(std::string endpoint,
                                                                                    std::vector<ScatterRead> reads);
    // Marks the objects recently used on their holder, in order: per object none, or its
    // error. Default: each with touch, one after another.
    virtual runtime::Task<std::vector<std::optional<Error>>> touch_many(std::string endpoint,
                                                                       std::vector<std::uint64_t> object_ids);

    // Announces a caller buffer in advance. Default: does nothing.
    virtual runtime::Task<void> register_buffer(std::uint64_t addr, std::uint64_t len);
    // Turns caller regions into a record a peer can pull. Default: none.
    virtual runtime::Task<std::optional<TransportSource>> export_source_regions(std::vector<MemRegion> sources);
    // The metadata this node advertises for one-sided access. Default: none.
    virtual runtime::Task<std::optional<Bytes>> local_md();

    // One-sided operations addressing a peer by its metadata. Defaults: refuse.
    virtual runtime::Task<std::uint64_t> read_into_scatter_with_md(Bytes peer_md, std::uint64_t remote_addr,
                                                          std::uint64_t size, std::vector<MemRegion> regions);
    // Pulls remote source regions to a local address; may pull less than stored_size.
    virtual runtime::Task<std::uint64_t> pull_source_to_local(Bytes peer_md, std::vector<RawRegion> remote_sources,
                                                     std::uint64_t local_dst, std::uint64_t stored_size);
    virtual runtime::Task<void> write_at_with_md(Bytes peer_md, std::uint64_t remote_addr, Bytes bytes);
    virtual runtime::Task<void> write_gathered_at_with_md(Bytes peer_md, std::uint64_t remote_addr,
                                            std::vector<MemRegion> sources, std::uint64_t stored_size);
};

// Copies `payload` into `regions` in order (each region takes what fits, zero-length regions
// take nothing) with one caller-aware batched copy; returns the payload length. Throws
// "object is {} bytes, total dst capacity is {}" when the regions are too small.
std::uint64_t scatter_copy_bytes(std::span<const std::uint8_t> payload, std::span<const MemRegion> regions);

// Sum of the region lengths, saturating at the largest u64.
std::uint64_t total_region_len(std::span<const MemRegion> regions);

}  // namespace kestrum::transport
