#pragma once
// KestrumClientBuilder: collects a client's settings, validates them and assembles the client
// with every member in its initial state (client.hpp). Building is synchronous, binds nothing
// and spawns no task; the client runs nothing until start.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/storage/kind.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::client {

class KestrumClientBuilder {
public:
    static constexpr double kDefaultHotCacheFraction = 0.2;
    static constexpr std::uint32_t kDefaultHotCacheMinSharedFsReads = 2;
    // Segment index of this client's shared-filesystem reservations (its DRAM arena is 0).
    static constexpr std::uint32_t kSharedFsSegmentIndex = 0xffffffffU;

    // Checks nothing; try_build does.
    KestrumClientBuilder(std::string client_id, std::string hostname, std::string data_plane_addr,
                         std::shared_ptr<metadata::RedisMetadataStore> metadata,
                         std::shared_ptr<transport::Transport> transport, std::uint64_t capacity);

    KestrumClientBuilder& fixed_block_size(std::optional<std::uint64_t> size);
    // Only builds the default policy, but is validated whichever policy is used.
    KestrumClientBuilder& hot_cache_fraction(double fraction);
    KestrumClientBuilder& hot_cache_min_shared_fs_reads(std::uint32_t reads);
    // Set by the front ends only when an address is given: its presence means cache-node mode.
    KestrumClientBuilder& cache_node_rpc_addr(std::string addr);
    KestrumClientBuilder& shared_fs(std::optional<storage::SharedFsConfig> config);
    KestrumClientBuilder& placement_policy(std::shared_ptr<tier::PlacementPolicy> policy);
    // The clock the maintenance loop measures the gaps between heartbeats with (tests).
    KestrumClientBuilder& time_source(std::shared_ptr<runtime::TimeSource> clock);

    // Validates in this order (client id, fixed block size, hot-cache fraction) and builds.
    // Consumes the builder whatever the outcome; a failure leaves nothing behind. Throws
    // kestrum::Error: the client-id rule's message, "fixed block size must be > 0", "hot cache
    // fraction must be between 0.0 and 1.0", or the shared-filesystem storage's own error.
    ClientPtr try_build();

private:
    std::optional<std::uint64_t> fixed_block_size_;
    std::string client_id_;
    std::string hostname_;
    std::string data_plane_addr_;
    std::optional<storage::SharedFsConfig> shared_fs_;
    std::optional<std::string> cache_node_rpc_addr_;
    std::shared_ptr<metadata::RedisMetadataStore> metadata_;
    std::shared_ptr<transport::Transport> transport_;
    std::uint64_t capacity_;
    double hot_cache_fraction_ = kDefaultHotCacheFraction;
    std::shared_ptr<tier::PlacementPolicy> placement_policy_;
    std::uint32_t hot_cache_min_shared_fs_reads_ = kDefaultHotCacheMinSharedFsReads;
    std::shared_ptr<runtime::TimeSource> clock_;
};

}  // namespace kestrum::client
