#pragma once
// Coroutine steps for the shared-filesystem tier tests: each takes the backend handle and the
// slot by value, as every awaited step must, so run() can drive it from a test body.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::tier::shared_fs::steps {

using kestrum::testing::run;
using runtime::Task;
using transport::pinned_pool::PinnedPoolBuf;
using Backend = std::shared_ptr<SharedFsBackend>;

inline Task<std::optional<Slot>> reserve_task(Backend b, std::string key, std::uint64_t id, std::uint64_t size,
                                              std::uint64_t version) {
    // A named request: g++ 12 destroys a class temporary inside a co_await expression twice.
    ReserveRequest request{std::move(key), id, size, version};
    co_return co_await b->reserve(std::move(request));
}

inline Slot reserve(const Backend& b, std::string key, std::uint64_t id, std::uint64_t size,
                    std::uint64_t version = 1) {
    return *run(reserve_task(b, std::move(key), id, size, version));
}

inline Task<void> write_bytes(Backend b, std::uint64_t id, Slot slot, Bytes bytes) {
    co_await b->write_bytes(id, slot, std::move(bytes));
}

inline Task<void> write_gathered(Backend b, std::uint64_t id, Slot slot, std::vector<MemRegion> regions,
                                 std::uint64_t stored) {
    co_await b->write_gathered(id, slot, std::move(regions), stored);
}

inline Task<void> write_local(Backend b, std::uint64_t id, Slot slot, transport::LeasedObjectRef lease) {
    co_await b->write_local_object(id, std::move(slot), std::move(lease));
}

inline Task<Bytes> read_cloned(Backend b, std::uint64_t id, Slot slot) { co_return co_await b->read_cloned(id, slot); }

inline Task<std::uint64_t> read_into(Backend b, std::uint64_t id, Slot slot, std::uint64_t dst, std::uint64_t len) {
    co_return co_await b->read_into(id, slot, dst, len);
}

inline Task<std::uint64_t> read_scatter(Backend b, std::uint64_t id, Slot slot, std::vector<MemRegion> regions) {
    co_return co_await b->read_into_scatter(id, slot, std::move(regions));
}

// Wrapped in an optional: run() needs a default-constructible result.
inline Task<std::optional<PinnedPoolBuf>> read_pinned(Backend b, Slot slot, PinnedPoolBuf buf) {
    co_return co_await b->read_pinned(std::move(slot), std::move(buf));
}

inline Task<void> free_slot(Backend b, Slot slot) { co_await b->free(slot); }

inline Task<void> free_object(Backend b, std::uint64_t id, Slot slot) { co_await b->free_object(id, std::move(slot)); }

inline Task<std::uint64_t> used(Backend b) { co_return co_await b->capacity_used(); }

inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

}  // namespace kestrum::tier::shared_fs::steps
