#pragma once
// RemoteReserveAhead: the cache-node reservations one put batch makes ahead of its items. When
// an item's placement reaches a cache node, the later items of the batch that rank the same
// node first are reserved in the same exchange (pipelined RESERVEs on one connection), so a
// batch bound for one node pays one round trip for its reservations rather than one per item.
// A later item takes the slot held for it as soon as its placement reaches the cache nodes; a
// slot no item took is given back with FREE (nothing was written to it) when its item has been
// placed elsewhere, and every slot still held when the batch ends, however it ends.
//
// One put's loop uses it, one item after another, so it needs no lock. It owns the slots it
// holds and the backends that hold them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/tier/registry.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::client {

class RemoteReserveAhead {
public:
    // One batch item: its key and stored size (0: never reserved ahead, e.g. an invalid layout).
    struct Item {
        std::string key;
        std::uint64_t size = 0;
    };

    RemoteReserveAhead(runtime::Executor ex, std::vector<Item> items);
    RemoteReserveAhead(const RemoteReserveAhead&) = delete;
    RemoteReserveAhead& operator=(const RemoteReserveAhead&) = delete;
    // Slots still held here (a put cut off before it gave them back) are freed in the background.
    ~RemoteReserveAhead();

    // The item being placed now; slots held for earlier items are given back.
    runtime::Task<void> at(std::size_t index);
    // The slot held for the current item on one of `peers` (the peers its placement would ask,
    // in order), handed over with its backend; none when nothing is held for it there.
    std::optional<std::pair<std::shared_ptr<tier::RemoteDramBackend>, tier::Slot>> take(
        const std::vector<std::shared_ptr<tier::RemoteDramBackend>>& peers, std::uint64_t size);
    // The later items to reserve with the current one on `peer`: each has a size, holds no slot,
    // is its key's first item after the current one, and ranks `peer` first among the peers
    // whose arena can hold it (at most kMaxPipelinedReserves - 1 of them).
    std::vector<std::size_t> later_for(const tier::TierRegistry& tiers, const tier::RemoteDramBackend& peer) const;
    // Reserves the current item on `peer` together with the items `later` (from later_for), all
    // in one exchange; the later ones' slots are held here. The current item's own answer: a
    // slot, or none (no room); its error is thrown.
    static runtime::Task<std::optional<tier::Slot>> reserve_with_later(std::shared_ptr<RemoteReserveAhead> self,
                                                                       std::shared_ptr<tier::RemoteDramBackend> peer,
                                                                       tier::ReserveRequest request,
                                                                       std::vector<std::size_t> later);
    // Gives back every slot still held.
    static runtime::Task<void> give_back(std::shared_ptr<RemoteReserveAhead> self);

    std::size_t held() const;

private:
    struct Held {
        std::shared_ptr<tier::RemoteDramBackend> peer;
        tier::Slot slot;
    };

    runtime::Executor ex_;
    std::vector<Item> items_;
    std::vector<std::optional<Held>> held_;  // by item index
    std::size_t current_ = 0;
};

}  // namespace kestrum::client
