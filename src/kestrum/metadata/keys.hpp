#pragma once
// The Redis key schema. Every key is "kestrum:{cluster}:..." with the cluster name (the
// store's namespace) and the argument inserted verbatim: no escaping, quoting or length limit.
// RedisMetadataStore has one method per builder that fills in its own namespace.

#include <string>
#include <string_view>

#include "kestrum/model/records.hpp"

namespace kestrum::metadata {

// Hash: the object record (object_id, version, data); expires by PEXPIRE.
std::string obj_key(std::string_view ns, std::string_view key);
// obj_key written into `out` (replacing what it held), for loops that reuse one buffer.
void assign_obj_key(std::string& out, std::string_view ns, std::string_view key);
// Hash: access statistics of a shared-filesystem object (read_count, bytes_read,
// last_access_ms); never expires.
std::string access_key(std::string_view ns, std::string_view key);
// String: SegmentMetadata JSON; the segment id in its display form "client#index".
std::string segment_key(std::string_view ns, const model::SegmentId& segment_id);
// String: ClientMetadata JSON (the registration record).
std::string client_key(std::string_view ns, std::string_view client_id);
// String: the liveness marker "1".
std::string client_live_key(std::string_view ns, std::string_view client_id);
// String: the transport metadata bytes the client publishes for its peers.
std::string client_nixl_md_key(std::string_view ns, std::string_view client_id);
// Sorted set: client ids of the cache nodes, scored by their last-seen time in ms.
std::string cache_node_index_key(std::string_view ns);

}  // namespace kestrum::metadata
