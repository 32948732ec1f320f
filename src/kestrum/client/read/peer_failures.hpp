#pragma once
// Failure marks on peer holders: after a failed data-plane read a holder is refused for a
// short while, so reads of its objects fail fast instead of each waiting on a dead peer. A mark
// lives until it is cleared by a successful read, or until the first check after its time.

#include <cstdint>
#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// How long a failed holder is refused.
inline constexpr std::uint64_t kPeerFailureBackoffMs = 2000;

// Marks `holder` as failed until now + 2000 ms (saturating), replacing an earlier mark.
runtime::Task<void> note_peer_failure(ClientPtr client, std::string holder);

// Removes the holder's mark, if any.
runtime::Task<void> clear_peer_failure(ClientPtr client, std::string holder);

// Whether the holder's mark lies in the future. A mark whose time has come is removed.
runtime::Task<bool> peer_marked_failed(ClientPtr client, std::string holder);

// Drops the holder's cached registration, so the next read resolves it again.
runtime::Task<void> forget_peer(ClientPtr client, std::string holder);

// How often, at most, the failure of one holder is warned about (per client).
inline constexpr std::uint64_t kHolderWarningIntervalMs = 10'000;

// Warns that reads of `holder`'s objects fail for `reason` (the holder cannot be reached, is
// refused for a while after a failure, or is no longer registered): such a read ends as a miss
// or an error with no line of its own, unlike a key that was never stored, so an operator is
// told which holder is down and why. At most once per holder every kHolderWarningIntervalMs on
// this client's clock; the others at debug.
void warn_holder_failure(const KestrumClient& client, const std::string& holder, const Error& reason);

// After a failed data-plane read from `holder` of the object `record` names for `key`: marks
// the holder (with its warning) and, with `forget_holder`, drops its cached registration. A
// holder that answered that it does not hold the object is alive and serving: only that object
// is gone (evicted, removed, or a slot of the holder's earlier incarnation), so the holder is
// neither marked nor forgotten, and its other objects stay readable. The record names bytes that are gone: it
// leaves this client's cache and, by compare-and-delete on its object id at its location,
// Redis, as a dead holder's record does, so the next read is a clean miss and a put of the key
// stores it anew. A record of the same object rewritten elsewhere meanwhile (a demotion) stays.
runtime::Task<void> note_failed_read(ClientPtr client, std::string key, model::ObjectMetadata record,
                                     std::string holder, bool forget_holder, Error error);

}  // namespace kestrum::client
