#pragma once
// The small follow-ups of a read, cheap for the reading request: the access record of a read
// served from the shared filesystem, a touch on the peer that served a remote read (so it
// counts the use of the object), and the accounting of a missed item. The Redis write and the
// touch run as bounded follow-ups of the client (follow_ups.hpp) and only log their failures;
// none of these can fail the read.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"

namespace kestrum::client {

// Counts one shared-filesystem read ("kestrum_shared_fs_read_total", and `bytes` in
// "kestrum_shared_fs_read_bytes_total") at once, then records it in the key's access record in
// Redis in the background (WARN "failed to record shared-fs access" on failure).
void report_shared_fs_access(const KestrumClient& client, std::string key, std::uint64_t bytes);

// Asks the holder at `endpoint` in the background to record a use of the object (DEBUG
// "remote touch failed" on failure). A touch of the same object still running is not repeated.
void touch_remote_object(const KestrumClient& client, std::string holder, std::string endpoint,
                         std::uint64_t object_id);
// The same for several objects held at one endpoint (a batch's hits there): their TOUCH frames
// go out in one write, from a follow-up on the context of `ex` (that of the reads, whose
// connection it finds idle there). One object: touch_remote_object.
void touch_remote_objects(const KestrumClient& client, const runtime::Executor& ex, std::string holder,
                          std::string endpoint, std::vector<std::uint64_t> object_ids);

// Counts one missed item and its latency ("kestrum_get_miss_total", the "miss" outcome).
void observe_get_miss_us(const KestrumClient& client, std::uint64_t elapsed_us);

}  // namespace kestrum::client
