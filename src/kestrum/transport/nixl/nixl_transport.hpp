#pragma once
// NixlTransport: the data-plane transport that moves object bytes with one-sided NIXL transfers
// over the UCX backend. It owns one main agent state (whose metadata peers learn: it serves
// DESCRIBE, holds the arena's registration, exports source regions and pulls into the arena) and
// a fixed number of read-lane states that only start transfers, so several transfers can run
// at once. Peers find objects through the control channel (control.hpp); operations that are
// given a peer's metadata skip it.
//
// Every state operation runs on the blocking pool with that state's mutex held; no runtime
// thread ever waits for a state's mutex. Jobs that move bytes into or out of caller memory are
// joined: a caller that stops waiting is released only once the transfer has ended. The
// transport lives as long as the last handle to it; its control channel runs until the
// runtime ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/nixl/state.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::nixl {

namespace detail {
struct NixlShared;
}

class NixlTransport final : public Transport {
public:
    // Finds and preloads the runtime (once per process, see prepare_nixl_runtime), then builds
    // the main agent `agent_name` and KESTRUM_NIXL_READ_LANES lanes "{agent_name}-read-{j}".
    // Throws the first agent's error; states built so far are released.
    static std::shared_ptr<NixlTransport> create(std::string agent_name);

    bool prefers_pinned_host_arena() const override { return true; }
    runtime::Task<std::string> serve_local(std::string bind_addr, LocalStore store) override;
    runtime::Task<Bytes> read(std::string endpoint, std::uint64_t object_id) override;
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override;
    runtime::Task<std::uint64_t> read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                           std::uint64_t dst_len) override;
    runtime::Task<std::uint64_t> read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                   std::vector<MemRegion> regions) override;
    runtime::Task<std::uint64_t> read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                         std::uint64_t range_offset, std::uint64_t range_len,
                                                         std::vector<MemRegion> regions) override;
    runtime::Task<void> register_buffer(std::uint64_t addr, std::uint64_t len) override;
    runtime::Task<std::optional<TransportSource>> export_source_regions(std::vector<MemRegion> sources) override;
    runtime::Task<std::optional<Bytes>> local_md() override;
    runtime::Task<std::uint64_t> read_into_scatter_with_md(Bytes peer_md, std::uint64_t remote_addr,
                                                           std::uint64_t size, std::vector<MemRegion> regions) override;
    runtime::Task<std::uint64_t> pull_source_to_local(Bytes peer_md, std::vector<RawRegion> remote_sources,
                                                      std::uint64_t local_dst, std::uint64_t stored_size) override;
    runtime::Task<void> write_at_with_md(Bytes peer_md, std::uint64_t remote_addr, Bytes bytes) override;
    runtime::Task<void> write_gathered_at_with_md(Bytes peer_md, std::uint64_t remote_addr,
                                                  std::vector<MemRegion> sources, std::uint64_t stored_size) override;

    const std::string& agent_name() const;
    std::size_t read_lane_count() const;
    // The states themselves, for tests and diagnostics: lock a state's mutex before use.
    std::shared_ptr<LockedState> main_state() const;
    std::shared_ptr<LockedState> lane_state(std::size_t index) const;

    explicit NixlTransport(std::shared_ptr<detail::NixlShared> shared) : shared_(std::move(shared)) {}

private:
    std::shared_ptr<detail::NixlShared> shared_;
};

}  // namespace kestrum::transport::nixl
