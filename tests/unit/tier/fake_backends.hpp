/*
 * Builds tier backends that can be constructed and queried without any remote peer or mounted
 * filesystem behind them. One template overrides the data operations once for both backend kinds
 * by taking the real backend class as its base, and each concrete fake adds only its constructor,
 * its debug text and its usage figure. Tests set a peer's numbers at construction and can change
 * its used count later; the shared filesystem fake keeps fixed values.
 */
#pragma once
// Stand-ins for the remote-DRAM and shared-filesystem backends in tier tests: they carry the
// identity and byte counts the registry and the reclaimer look at; their data operations are
// never called here and fail if they are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::tier::testing {

// Base must declare each of these operations as virtual with exactly this signature, since
// override stops the build for either backend once its interface drifts.
template <class Base>
class UnusedOps : public Base {
public:
    using Base::Base;
    // None of these bodies is a coroutine, so the throw happens at the call itself, before a Task
    // exists to be awaited.
    runtime::Task<std::optional<Slot>> reserve(ReserveRequest) override { throw unused(); }
    runtime::Task<void> free(Slot) override { throw unused(); }
    runtime::Task<void> write_bytes(std::uint64_t, Slot, Bytes) override { throw unused(); }
    runtime::Task<void> write_gathered(std::uint64_t, Slot, std::vector<MemRegion>, std::uint64_t) override {
        throw unused();
    }
    runtime::Task<Bytes> read_cloned(std::uint64_t, Slot) override { throw unused(); }
    runtime::Task<std::uint64_t> read_into(std::uint64_t, Slot, std::uint64_t, std::uint64_t) override {
        throw unused();
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t, Slot, std::vector<MemRegion>) override {
        throw unused();
    }
    runtime::Task<std::optional<MemRegion>> object_ref(std::uint64_t) override { throw unused(); }

private:
    static Error unused() { return Error("operation not used by this test"); }
};

class FakePeer final : public UnusedOps<RemoteDramBackend> {
public:
    // The base constructor takes no used count, so it is stored afterwards. Nothing ties the three
    // numbers together: capacity 100 with advertised_free 40 still leaves used at 0 unless it is
    // passed.
    FakePeer(std::string id, std::uint64_t capacity, std::uint64_t advertised_free, std::uint64_t used = 0)
        : UnusedOps<RemoteDramBackend>(std::move(id), capacity, advertised_free) {
        used_.store(used);
    }
    void set_used(std::uint64_t used) { used_.store(used); }
    std::string debug() const override { return fmt::format("FakePeer({})", peer_id()); }
};

class FakeSharedFs final : public UnusedOps<shared_fs::SharedFsBackend> {
public:
    // A storage on a root nothing here ever touches.
    FakeSharedFs()
        : UnusedOps<shared_fs::SharedFsBackend>(
              model::SegmentId{"fake-fs", 0},
              storage::SharedFsStorage(std::make_shared<storage::backend::PosixSharedFsBackend>("/nonexistent/fake-fs"),
                                       nullptr)) {}
    std::string debug() const override { return "FakeSharedFs"; }
    // Unlike the throwing operations this is a real coroutine, so callers get a Task that yields 0
    // when awaited.
    runtime::Task<std::uint64_t> capacity_used() override { co_return 0; }
};

// Returns shared ownership, and the concrete type keeps set_used reachable. The three counts share
// one type, so swapped arguments still compile.
inline std::shared_ptr<FakePeer> peer(std::string id, std::uint64_t capacity, std::uint64_t free,
                                      std::uint64_t used = 0) {
    return std::make_shared<FakePeer>(std::move(id), capacity, free, used);
}

}  // namespace kestrum::tier::testing
