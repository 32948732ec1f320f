/*
 * Turns an object's location into the backend that serves it, and keeps the set of remote DRAM
 * peers. Lookups copy shared pointers out under a shared lock, so a backend a caller holds stays
 * alive when set_remote_dram_peers swaps in a new map. For a given key, the peers can also be had
 * ranked by free space, with a hash of key and peer id to break ties.
 */
#include "kestrum/tier/registry.hpp"

#include <algorithm>
#include <mutex>

#include "kestrum/tier/fnv.hpp"
#include "kestrum/tier/local_dram.hpp"

namespace kestrum::tier {

// The index is the position of the alternative in v_, so the three accessors depend on the
// variant's order. A target of another kind gives null.
std::shared_ptr<LocalDramBackend> TierTarget::as_local_dram() const {
    auto* p = std::get_if<0>(&v_);
    return p ? *p : nullptr;
}

std::shared_ptr<shared_fs::SharedFsBackend> TierTarget::as_shared_fs() const {
    auto* p = std::get_if<1>(&v_);
    return p ? *p : nullptr;
}

std::shared_ptr<RemoteDramBackend> TierTarget::as_remote_dram() const {
    auto* p = std::get_if<2>(&v_);
    return p ? *p : nullptr;
}

std::shared_ptr<TierBackend> TierTarget::backend() const {
    // std::visit needs one return type for all alternatives, hence the explicit conversion to the
    // base pointer.
    return std::visit([](const auto& b) -> std::shared_ptr<TierBackend> { return b; }, v_);
}

TierRegistry::TierRegistry(std::string local_node_id, std::shared_ptr<LocalDramBackend> local_dram,
                           std::shared_ptr<shared_fs::SharedFsBackend> shared_fs)
    : local_node_id_(std::move(local_node_id)),
      local_dram_(std::move(local_dram)),
      remote_peers_(std::make_shared<PeerMap>()),
      shared_fs_(std::move(shared_fs)) {}

std::optional<TierTarget> TierRegistry::resolve(const model::ObjectLocation& location) const {
    // For the shared filesystem the holder is not looked at. Any other tier is decided by the
    // holder alone: the local node id gives local DRAM, another id is looked up among the peers,
    // and an unknown one gives nullopt.
    if (location.tier == model::Tier::SharedFs) {
        if (!shared_fs_) return std::nullopt;
        return TierTarget::shared_fs(shared_fs_);
    }
    if (location.holder == local_node_id_) return TierTarget::local_dram(local_dram_);
    auto peer = remote_dram_peer(location.holder);
    if (!peer) return std::nullopt;
    return TierTarget::remote_dram(std::move(peer));
}

std::shared_ptr<RemoteDramBackend> TierRegistry::remote_dram_peer(std::string_view peer_id) const {
    std::shared_lock lock(remote_peers_->mu);
    auto it = remote_peers_->peers.find(std::string(peer_id));
    return it == remote_peers_->peers.end() ? nullptr : it->second;
}

// The result follows the hash map's iteration order, which is unspecified;
// remote_dram_peers_for_key gives a defined one.
TierRegistry::PeerList TierRegistry::remote_dram_peers() const {
    std::shared_lock lock(remote_peers_->mu);
    PeerList out;
    out.reserve(remote_peers_->peers.size());
    for (const auto& [id, peer] : remote_peers_->peers) out.push_back(peer);
    return out;
}

std::uint64_t peer_key_hash(std::string_view key, std::string_view peer_id) {
    Fnv1a64 h;
    h.update(key);
    // The separator keeps the boundary between the two parts in the hash: without it, key "ab"
    // with peer "c" would feed the same bytes as key "a" with peer "bc".
    h.update(static_cast<std::uint8_t>(0xFF));
    h.update(peer_id);
    return h.value();
}

TierRegistry::PeerList TierRegistry::remote_dram_peers_for_key(std::string_view key) const {
    struct Ranked {
        std::uint64_t free;
        std::uint64_t hash;
        std::string id;
        std::shared_ptr<RemoteDramBackend> peer;
    };
    std::vector<Ranked> ranked;
    {
        // The lock covers only the copying; reading free bytes, hashing and sorting happen on the
        // copies, so they do not hold up a change of peers.
        std::shared_lock lock(remote_peers_->mu);
        ranked.reserve(remote_peers_->peers.size());
        for (const auto& [id, peer] : remote_peers_->peers) ranked.push_back({0, 0, id, peer});
    }
    // Each peer's free bytes are read once, so bytes that change during the sort cannot
    // make the comparison inconsistent.
    for (auto& r : ranked) {
        r.free = r.peer->free_bytes();
        r.hash = peer_key_hash(key, r.id);
    }
    // Most free bytes come first. With A at 50 free and B and C at 80, where C hashes higher than
    // B, the order is C, B, A. As the hash includes the key, equally free peers can rank
    // differently for different keys.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.free != b.free) return a.free > b.free;
        if (a.hash != b.hash) return a.hash > b.hash;
        return a.id < b.id;  // byte-wise; a prefix comes first
    });
    PeerList out;
    out.reserve(ranked.size());
    for (auto& r : ranked) out.push_back(std::move(r.peer));
    return out;
}

void TierRegistry::set_remote_dram_peers(std::vector<std::pair<std::string, std::shared_ptr<RemoteDramBackend>>> peers) {
    std::unordered_map<std::string, std::shared_ptr<RemoteDramBackend>> fresh;
    // When an id occurs twice, the later entry wins.
    for (auto& [id, peer] : peers) fresh.insert_or_assign(std::move(id), std::move(peer));
    std::unique_lock lock(remote_peers_->mu);
    // The whole map is replaced, so peers missing from the new list are gone, and a reader sees
    // either the old set or the new one.
    remote_peers_->peers.swap(fresh);
    // The old map is destroyed after the lock is released (with `fresh`).
    lock.unlock();
}

}  // namespace kestrum::tier
