/*
 * Lists the cache nodes in the store, fetches each one's current registration in turn, and
 * compares it with the backend now held under that id. Matching backends are carried over and the
 * others built anew, all in a private list. The registry's peer map is replaced only in the last
 * step, so the old set stays in place while the fetches are awaited.
 */
#include "kestrum/client/lifecycle/peers.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "kestrum/log/log.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::client::lifecycle {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";

// A peer's current registration, as far as it could be fetched.
struct PeerDescription {
    model::ClientMetadata record;
    std::optional<transport::Bytes> transport_md;
    bool md_fetched = true;  // false: the fetch failed, so the metadata is unknown, not absent
};

// Falls back to the listed record when the store has no registration or the fetch fails; only the
// failure clears `md_fetched`, so absent metadata still counts as a known answer.
runtime::Task<PeerDescription> describe_peer(std::shared_ptr<metadata::RedisMetadataStore> store,
                                             model::ClientMetadata listed) {
    PeerDescription out{std::move(listed), std::nullopt, true};
    std::optional<Error> failure;
    try {
        auto get = store->get_client(out.record.client_id);
        if (auto fresh = co_await std::move(get)) {
            out.record = std::move(fresh->first);
            out.transport_md = std::move(fresh->second);
        }
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        KESTRUM_LOG_DEBUG(kTarget, "cache-node discovery could not fetch transport metadata",
                          log::field("peer", out.record.client_id), log::field("err", *failure));
        out.md_fetched = false;
    }
    co_return out;
}

// Whether the current backend still describes the peer. Without fetched transport metadata
// only the rest is compared, so a failed fetch does not replace a working backend.
bool still_describes(const tier::RemoteDramBackend& backend, const PeerDescription& peer, std::uint64_t capacity) {
    // The caller must have checked that `remote_rpc_addr` is set, since both comparisons below
    // dereference it.
    const auto& r = peer.record;
    if (peer.md_fetched) {
        return backend.matches_peer_metadata(*r.remote_rpc_addr, r.data_plane_addr, capacity, r.arena_ptr,
                                             peer.transport_md);
    }
    return backend.rpc_addr() == *r.remote_rpc_addr && backend.data_plane_addr() == r.data_plane_addr &&
           backend.capacity() == capacity && backend.arena_ptr() == r.arena_ptr;
}

}  // namespace

runtime::Task<void> refresh_remote_dram_peers(std::string client_id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                              tier::TierRegistry tiers, std::shared_ptr<transport::Transport> transport) {
    std::vector<model::ClientMetadata> listed;
    std::optional<Error> failure;
    try {
        auto list = store->list_cache_node_clients();
        listed = co_await std::move(list);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "cache-node discovery failed", log::field("err", *failure));
        co_return;
    }

    std::vector<std::pair<std::string, std::shared_ptr<tier::RemoteDramBackend>>> peers;
    for (auto& record : listed) {
        if (record.client_id == client_id) continue;
        // Copied first, because the record is moved into the fetch on the next line.
        const std::string peer_id = record.client_id;
        auto describe = describe_peer(store, std::move(record));
        auto peer = co_await std::move(describe);
        const auto& r = peer.record;
        // Checked after the fetch, as the fresh record replaces the listed one and may have no RPC
        // address; such a peer drops out of the new map.
        if (!r.remote_rpc_addr) continue;
        // A total of 0 counts as not reported: total 0 with free 4096 gives 4096, total 8192 with
        // free 4096 gives 8192.
        const std::uint64_t capacity = r.total_dram != 0 ? r.total_dram : r.free_dram;
        auto current = tiers.remote_dram_peer(peer_id);
        if (current && still_describes(*current, peer, capacity)) {
            // Free space is not part of the comparison, so a kept backend has to be given the new
            // figure here.
            current->refresh_advertised_free(r.free_dram);
            peers.emplace_back(peer_id, std::move(current));
            continue;
        }
        peers.emplace_back(peer_id, tier::RemoteDramBackend::new_with_advertised_free(
                                        peer_id, *r.remote_rpc_addr, r.data_plane_addr, capacity, r.free_dram,
                                        r.arena_ptr, std::move(peer.transport_md), transport));
    }
    // Peers that were not listed this time vanish with the old map.
    tiers.set_remote_dram_peers(std::move(peers));
}

}  // namespace kestrum::client::lifecycle
