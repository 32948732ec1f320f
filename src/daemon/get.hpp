#pragma once
// The daemon's single-object get: one whole object by key into a new byte buffer. The metadata
// comes from the client's caches, its local object table or Redis; locate says where the
// bytes are (this client's arena, a peer's arena over the data plane, or a shared-filesystem
// file); bytes from a peer must have the recorded length and match the recorded content
// fingerprint. A failed read is retried once within the same deadline, after the key's cached
// record is dropped, so the second attempt sees what Redis says now. Every step runs under one
// deadline of the options' timeout_ms; each get counts in the get metrics and logs one INFO
// line per hit or one DEBUG line per miss.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::daemon {

// The object's bytes. Throws the read's error: the cache miss of the key ("cache miss: {key}")
// when no metadata is found, a time-out of the step that ran out ("redis lookup_object" or
// "read object"), or the second attempt's read error.
runtime::Task<transport::Bytes> get(client::ClientPtr client, std::string key, model::GetOptions options);

// The same under a given deadline (the call's, started when it arrived).
runtime::Task<transport::Bytes> get_within(client::ClientPtr client, std::string key, model::GetOptions options,
                                           runtime::RequestDeadline deadline);

// The same get answered on the calling thread when it needs no I/O: the key is a miss the
// negative cache knows (the get's cache miss), or an object of this node's arena found through
// the metadata cache or the local object table, copied out under its lease. Metrics and log
// lines are get's. None when the calling thread is a runtime thread, the deadline is gone or
// the get needs I/O; the caller then runs get_within under the same deadline.
std::optional<Result<transport::Bytes>> get_here(const client::ClientPtr& client, const std::string& key,
                                                 const model::GetOptions& options,
                                                 const runtime::RequestDeadline& deadline);

}  // namespace kestrum::daemon
