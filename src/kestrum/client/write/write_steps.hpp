#pragma once
// Small steps the write path shares: freeing or releasing a slot whose failure nobody reports,
// and telling a Redis write that surely did not happen from one that may have been applied.

#include <memory>

#include "kestrum/client/failure.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/metadata/cas.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/backend.hpp"

namespace kestrum::client {

// Frees the slot; an error of the free is dropped.
inline runtime::Task<void> free_quietly(std::shared_ptr<tier::TierBackend> backend, tier::Slot slot) {
    auto free = failure_of(backend->free(std::move(slot)));
    co_await std::move(free);
}

// Gives back a slot the object may have been written into (see TierBackend::release_written);
// an error is dropped.
inline runtime::Task<void> release_quietly(std::shared_ptr<tier::TierBackend> backend, std::uint64_t object_id,
                                           tier::Slot slot) {
    auto release = failure_of(backend->release_written(object_id, std::move(slot)));
    co_await std::move(release);
}

// Whether a Redis write that failed after it was sent may still have been applied (shared with
// the cache node's own demotion).
using metadata::may_have_applied;

}  // namespace kestrum::client
