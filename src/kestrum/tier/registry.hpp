#pragma once
// TierRegistry: the client's set of tier backends — its local DRAM, the remote-DRAM peers by
// client id, and the optional shared filesystem. It finds the backend that holds an object
// from the object's location and orders the remote-DRAM peers for a key. Copies share the
// peer map, which cache-node discovery replaces wholesale; a backend dropped from the map
// stays alive while a task still holds it.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/model/records.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::tier {

class LocalDramBackend;

// One backend handle, as resolve finds it.
class TierTarget {
public:
    enum class Kind : std::uint8_t { LocalDram, SharedFs, RemoteDram };

    static TierTarget local_dram(std::shared_ptr<LocalDramBackend> b) { return TierTarget(std::move(b)); }
    static TierTarget shared_fs(std::shared_ptr<shared_fs::SharedFsBackend> b) { return TierTarget(std::move(b)); }
    static TierTarget remote_dram(std::shared_ptr<RemoteDramBackend> b) { return TierTarget(std::move(b)); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    // The handle of the given kind, or null when the target is of another kind.
    std::shared_ptr<LocalDramBackend> as_local_dram() const;
    std::shared_ptr<shared_fs::SharedFsBackend> as_shared_fs() const;
    std::shared_ptr<RemoteDramBackend> as_remote_dram() const;
    // The same backend through the tier interface.
    std::shared_ptr<TierBackend> backend() const;

private:
    using Variant = std::variant<std::shared_ptr<LocalDramBackend>, std::shared_ptr<shared_fs::SharedFsBackend>,
                                 std::shared_ptr<RemoteDramBackend>>;
    template <class T>
    explicit TierTarget(std::shared_ptr<T> b) : v_(std::move(b)) {}
    Variant v_;
};

class TierRegistry {
public:
    using PeerList = std::vector<std::shared_ptr<RemoteDramBackend>>;

    // A registry with no remote-DRAM peers yet.
    TierRegistry(std::string local_node_id, std::shared_ptr<LocalDramBackend> local_dram,
                 std::shared_ptr<shared_fs::SharedFsBackend> shared_fs = nullptr);

    const std::string& local_node_id() const { return local_node_id_; }
    const std::shared_ptr<LocalDramBackend>& local_dram() const { return local_dram_; }
    // Null when no shared filesystem is configured.
    const std::shared_ptr<shared_fs::SharedFsBackend>& shared_fs() const { return shared_fs_; }

    // The backend that holds an object at `location`: the shared filesystem for tier SharedFs
    // (none without one); otherwise local DRAM when the holder is this client, else the peer
    // registered under the holder's id, else none.
    std::optional<TierTarget> resolve(const model::ObjectLocation& location) const;

    // The peer registered under `peer_id`, or null.
    std::shared_ptr<RemoteDramBackend> remote_dram_peer(std::string_view peer_id) const;
    // Every registered peer, in the map's (unspecified) order.
    PeerList remote_dram_peers() const;
    // The peers ordered for `key`: most free bytes first (advertised free minus used, floored
    // at 0), then the FNV-1a-64 hash of key, 0xFF, peer id (descending), then the peer id.
    PeerList remote_dram_peers_for_key(std::string_view key) const;
    // Replaces the whole peer map (a later entry with the same id wins).
    void set_remote_dram_peers(std::vector<std::pair<std::string, std::shared_ptr<RemoteDramBackend>>> peers);

private:
    struct PeerMap {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, std::shared_ptr<RemoteDramBackend>> peers;
    };

    std::string local_node_id_;
    std::shared_ptr<LocalDramBackend> local_dram_;
    std::shared_ptr<PeerMap> remote_peers_;
    std::shared_ptr<shared_fs::SharedFsBackend> shared_fs_;
};

// The per-key rank hash of a peer: FNV-1a-64 over the key, the byte 0xFF, the peer id.
std::uint64_t peer_key_hash(std::string_view key, std::string_view peer_id);

}  // namespace kestrum::tier
