#pragma once
// NixlState: one NIXL agent with its UCX backend, and everything it holds: long-lived
// registrations of caller and arena buffers, registrations that DESCRIBE made for single
// objects, the agent's own metadata (cached until the next registration changes it), the peers'
// metadata it has loaded, and transfers that outlived the call that started them.
//
// Not safe for concurrent use: each state sits behind its own blocking mutex (LockedState), every
// operation runs with that mutex held on the runtime's blocking pool, and no code holds two
// states' mutexes at once. The one-sided transfers are in transfer.cpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/nixl/handles.hpp"
#include "kestrum/transport/nixl/memory.hpp"
#include "kestrum/transport/region.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::nixl {

// What DESCRIBE tells a reader: the holder's agent metadata, and where the object lies there.
struct ObjectDescriptor {
    Bytes md;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// A long-lived registration of a caller or arena buffer.
struct PreRegistered {
    std::uint64_t ptr = 0;
    std::uint64_t len = 0;
    std::uint64_t device_id = 0;
    MemType mem_type = MemType::Dram;
    Registration registration;
};

class NixlState {
public:
    // Creates the agent under `agent_name` with a UCX backend made from the plugin's own
    // parameters. Throws "nixl error: {}" or "UCX backend unavailable after creation".
    static std::unique_ptr<NixlState> create(std::string agent_name);
    ~NixlState();
    NixlState(const NixlState&) = delete;
    NixlState& operator=(const NixlState&) = delete;

    const std::string& agent_name() const { return agent_name_; }

    // Optional arguments naming this state's backend, for one registration or request.
    OptArgsHandle opt_args() const;
    // The agent's metadata, fetched once and kept until the next registration or
    // deregistration changes it.
    Bytes cached_local_md();
    // Registers a buffer for good, unless a long-lived registration already covers it.
    void register_caller_buffer(std::uint64_t ptr, std::uint64_t len);
    // The DESCRIBE lookup: the object's descriptor in `store`, registering its range when no
    // registration covers it yet; none without a store or when the object is not bound.
    std::optional<ObjectDescriptor> describe_object(std::uint64_t object_id, const std::optional<LocalStore>& store);
    // Drops the registration DESCRIBE made for an object that left the store, if it still
    // names that range.
    void forget_object(std::uint64_t object_id, MemRegion range);
    // The name under which a peer's metadata is loaded, loading it on first use; on a failed
    // load every loaded peer is forgotten and the load is tried once more.
    std::string load_remote_md_cached(const Bytes& md, std::string_view op);
    // The regions as a record a peer can pull, when long-lived registrations of one kind
    // cover all of them.
    std::optional<TransportSource> export_registered_source(const std::vector<MemRegion>& regions);

    // ---- one-sided transfers (transfer.cpp) ----
    // Reads `size` bytes at `remote_addr` of the peer into `dst` in order; returns size.
    std::uint64_t read_remote_into_scatter(const Bytes& md, std::uint64_t remote_addr, std::uint64_t size,
                                           const std::vector<MemRegion>& dst);
    // Writes `sources` back to back at `remote_addr`; they must fill stored_size exactly.
    void write_remote_from_gather(const Bytes& md, std::uint64_t remote_addr, const std::vector<MemRegion>& sources,
                                  std::uint64_t stored_size);
    // Reads the peer's source regions back to back into local memory at `local_dst`; returns
    // the bytes read. Bounded by the transport I/O time limit. A read that times out keeps its
    // request, its registrations and, when `store`'s arena holds the destination, a fence on
    // that range until NIXL reports it finished (sweep_unfinished), so the range cannot be
    // handed to a new owner while the transfer may still write into it.
    std::uint64_t read_remote_gather_into_local(const Bytes& md, const std::vector<RawRegion>& sources,
                                                std::uint64_t local_dst, std::uint64_t stored_size,
                                                const std::optional<LocalStore>& store);
    // Polls every transfer that outlived its call once; releases those that ended. Returns how
    // many are still running.
    std::size_t sweep_unfinished();
    std::size_t unfinished_transfers() const { return unfinished_.size(); }

    // For tests and logs.
    std::size_t pre_registered_count() const { return pre_registered_.size(); }
    std::size_t object_registration_count() const { return object_registrations_.size(); }
    std::size_t remote_agent_count() const { return remote_agents_.size(); }

private:
    struct ObjectRegistration {
        std::uint64_t ptr = 0;
        std::uint64_t len = 0;
        Registration registration;
    };
    // A transfer whose wait ended before NIXL finished it.
    struct Unfinished {
        std::optional<RangeFence> fence;  // lifted last, after the request and registrations
        TransferResources resources;
    };
    struct Stall {
        std::string_view message;
        std::uint64_t segments = 0;
        std::uint64_t bytes = 0;
    };

    NixlState(std::string agent_name, capi::Agent agent, capi::Backend backend)
        : agent_name_(std::move(agent_name)), agent_(agent), backend_(backend) {}

    const PreRegistered* covering(std::uint64_t ptr, std::uint64_t len) const;
    // The kind of local memory: the covering long-lived registration's, else the CUDA runtime's.
    MemClass local_class(std::uint64_t ptr, std::uint64_t len) const;
    // The same; VRAM also makes the device's context current on this thread.
    MemClass local_class_with_context(std::uint64_t ptr, std::uint64_t len) const;
    void register_temporary(TransferResources& res, std::uint64_t ptr, std::uint64_t len, MemClass mem) const;
    // Local regions of kind `mem` (registered temporarily where nothing covers them) matched
    // in order with back-to-back ranges of the peer's host memory from remote_addr.
    void add_contiguous_remote(TransferResources& res, const std::vector<MemRegion>& local, MemClass mem,
                               std::uint64_t remote_addr) const;
    void create_request(TransferResources& res, int direction, const std::string& remote_name) const;
    // Posts and waits; true when complete, false when `limit` passed first. Throws on failure.
    bool wait_for_transfer(TransferResources& res, const Stall& stall,
                           std::optional<std::chrono::milliseconds> limit) const;
    std::chrono::milliseconds pull_limit() const;

    std::string agent_name_;
    capi::Agent agent_ = nullptr;
    capi::Backend backend_ = nullptr;
    // Registrations go before the agent: members are destroyed in reverse order, and the
    // destructor releases these explicitly first anyway.
    std::vector<PreRegistered> pre_registered_;
    std::optional<Bytes> local_md_cache_;
    std::unordered_map<std::uint64_t, ObjectRegistration> object_registrations_;
    std::map<std::uint64_t, std::string> remote_agents_;
    std::vector<Unfinished> unfinished_;
};

// A state behind its blocking mutex, shared by the transport and its blocking jobs.
struct LockedState {
    std::mutex mu;
    std::unique_ptr<NixlState> state;
};

}  // namespace kestrum::transport::nixl
