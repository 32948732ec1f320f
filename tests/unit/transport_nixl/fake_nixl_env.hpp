#pragma once
// The world of the fake-NIXL scenario: three NIXL transports in one process, each serving its
// own arena on a loopback control channel.
//   holder: an arena of a local-DRAM tier, registered with its main agent at start
//   reader: reads, writes and exports; its own arena is registered at start too
//   plain:  an arena that nothing pre-registers, so DESCRIBE has to register objects itself
// Built once, on first use.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "nixl/fake_nixl.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"
#include "unit/transport/test_util.hpp"

namespace kestrum::transport::nixl::test {

using kestrum::testing::FakeNixl;
using kestrum::testing::run;
using runtime::Task;
using transport::test::addr;
using transport::test::error_of;
using transport::test::pattern;

inline constexpr std::uint64_t kArenaBytes = 1 << 20;
// Tests place objects at fixed offsets from here on; below it the holder's tier hands out slots.
inline constexpr std::uint64_t kPlaced = 1 << 19;

struct Node {
    std::shared_ptr<NixlTransport> transport;
    LocalStore store;
    std::string endpoint;

    std::uint64_t arena_base() const { return store.arena_ptr_len().ptr; }
};

struct NixlWorld {
    std::shared_ptr<tier::LocalDramBackend> holder_tier;
    Node holder;
    Node reader;
    Node plain;

    static NixlWorld& get();
};

inline Task<std::string> serve(std::shared_ptr<NixlTransport> t, LocalStore store, bool register_arena) {
    auto endpoint = co_await t->serve_local("127.0.0.1:0", store);
    if (register_arena) {
        const auto arena = store.arena_ptr_len();
        co_await t->register_buffer(arena.ptr, arena.len);
    }
    co_return endpoint;
}

inline Node make_node(const std::string& name, LocalStore store, bool register_arena) {
    auto t = NixlTransport::create(name);
    auto endpoint = run(serve(t, store, register_arena));
    return Node{std::move(t), std::move(store), std::move(endpoint)};
}

inline NixlWorld& NixlWorld::get() {
    static NixlWorld* world = [] {
        auto tier = tier::LocalDramBackend::create(model::SegmentId{"holder", 0}, kArenaBytes, false);
        // Braced initialisers run in order: holder, reader, plain.
        return new NixlWorld{tier, make_node("holder", tier->store(), true),
                             make_node("reader", LocalStore::create(kArenaBytes, false), true),
                             make_node("plain", LocalStore::create(kArenaBytes, false), false)};
    }();
    return *world;
}

// Polls `condition` every few milliseconds for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline Bytes arena_bytes(const LocalStore& store, std::uint64_t offset, std::size_t len) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(store.arena_ptr_len().ptr + offset);
    return Bytes(p, p + len);
}

}  // namespace kestrum::transport::nixl::test
