#pragma once
// The reuse check of bytes read from a peer's arena: the writer stored a sample of the
// payload (the content fingerprint) in the object's record; the reader samples the same
// windows from the bytes it received. A difference means the holder's slot now holds another
// object: the stale record is removed (compare-and-delete on its object id) and the read fails
// with "fingerprint mismatch for {}: holder slot reuse detected", so the caller recomputes.
// Log lines go to the target "kestrum::client::get".

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// Checks a whole object that now lies in `regions`. Nothing is sampled for an empty
// fingerprint or regions smaller than the object; "destination regions exceed usize" when
// their lengths overflow.
runtime::Task<void> validate_read_fingerprint(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                              std::vector<transport::MemRegion> regions);

// Whether a read of [offset, offset + len) can be checked: the fingerprint is empty (nothing to
// check, as for whole objects) or at least one sampled window overlaps the range.
bool range_fingerprint_checkable(const model::ObjectMetadata& metadata, std::uint64_t offset, std::uint64_t len);

// Checks the bytes of [offset, offset + len) that now lie in `regions` against the parts of
// the sampled windows that the range covers.
runtime::Task<void> validate_range_fingerprint(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                               std::uint64_t offset, std::uint64_t len,
                                               std::vector<transport::MemRegion> regions);

}  // namespace kestrum::client
