#pragma once
// The read of one located object into caller regions (host or device memory, filled in order):
// from this client's arena, from a hot-cache copy of a shared-filesystem object, from the
// shared filesystem (directly, or read whole to feed the hot cache), or from the holder peer
// over the data plane: first one-sided with the holder's published transport metadata, then
// over the descriptor fetch. Reads from a peer are checked against the content fingerprint
// (read_fingerprint.hpp), byte ranges on the windows they cover; a range that no window covers
// is read over the descriptor fetch, where the holder answers by object id, so a reused slot's
// bytes are never a hit. A whole-object read that delivers another byte count than the record's
// size fails. The reads keep the hit counters, the transport latency, the peer failure marks,
// the holder touch and the shared-filesystem access report up to date. Log lines go to the
// target "kestrum::client::get".

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/read/get_outcome.hpp"
#include "kestrum/client/read/locate.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// A successful read: the bytes delivered and where they came from (never Miss).
struct ReadOutcome {
    std::uint64_t bytes = 0;
    GetOutcome outcome = GetOutcome::Local;
    bool operator==(const ReadOutcome&) const = default;
};

// The whole object. `options` is not consulted (locate applied it).
runtime::Task<ReadOutcome> read_located_into_scatter(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                     Located located, std::vector<transport::MemRegion> regions,
                                                     model::GetOptions options);

// Bytes [range_offset, range_offset + range_len) of the object; delivers range_len bytes. The
// range is checked against the record's size before any I/O ("range offset overflow", "range
// {}..{} exceeds object {} size {}").
runtime::Task<ReadOutcome> read_located_range_into_scatter(ClientPtr client, std::string key,
                                                           model::ObjectMetadata metadata, Located located,
                                                           std::uint64_t range_offset, std::uint64_t range_len,
                                                           std::vector<transport::MemRegion> regions);

// One item of a batch read from a remote holder: the whole object, or with `range` the bytes
// [range_offset, range_offset + range_len) of it.
struct RemoteRead {
    std::string key;
    model::ObjectMetadata metadata;
    LocatedRemote plan;
    std::vector<transport::MemRegion> regions;
    bool range = false;
    std::uint64_t range_offset = 0;
    std::uint64_t range_len = 0;
};

// What read_remote_batch answers: per item, in order, its outcome or error; and the objects the
// holder is still to be told were used (the whole objects read over its data plane that hit),
// which the caller touches together once the batch has its answer (touch_remote_objects).
struct RemoteBatchRead {
    std::vector<Result<ReadOutcome>> outcomes;
    std::vector<std::uint64_t> to_touch;
};

// The reads of a batch's items held by one peer (every plan names the same holder and
// endpoint): per item, in order, the outcome or the error that read_located_into_scatter or
// read_located_range_into_scatter gives it. The items the holder's published metadata lets us
// read one-sided are read so, together, under one turn of the peer's gate (each touched as a
// single read is); the others go back to back over the holder's data plane
// (Transport::read_many_into_scatter), striped over a few connections on as many contexts when
// the batch is large (transport/stripes.hpp), each connection under one turn of the peer's gate
// on its context (endpoint_gates.hpp); those of them that hit whole are left in `to_touch`.
runtime::Task<RemoteBatchRead> read_remote_batch(ClientPtr client, std::vector<RemoteRead> items);

}  // namespace kestrum::client
