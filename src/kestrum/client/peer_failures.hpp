#pragma once
// Failure marks on peer holders: after a failed data-plane read a holder is refused for a
// short while, so reads of its objects fail fast instead of each waiting on a dead peer. A mark
// lives until it is cleared by a successful read, or until the first check after its time.

#include <cstdint>
#include <string>

#include "kestrum/client/client.hpp"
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

}  // namespace kestrum::client
