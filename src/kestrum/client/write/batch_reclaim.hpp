#pragma once
// One reclaim for the items of a put batch that find the arena full one after another. When an
// item must evict, the victims the batch's later items would each take in their turn are popped
// with its own (each later item with its own W-TinyLFU duel, scan limit and shortfall, in item
// order, so the same victims and no more), their records are removed in one Redis pipeline,
// and only then are the items' slots reserved. An item left without a slot (its duel lost, a
// reader's lease holds back a victim's range, another put took the room) goes on reclaiming on
// its own from where the shared reclaim left it. One put's loop uses it, one item after
// another, so it needs no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/reclaim.hpp"

namespace kestrum::client {

class BatchReclaim {
public:
    // An item of the batch: its key, its stored size when valid, whether it may go to a shared
    // filesystem.
    struct Item {
        std::string key;
        std::optional<std::uint64_t> stored_size;
        bool allow_shared_fs = false;
    };

    // The batch's items, in item order.
    explicit BatchReclaim(std::vector<Item> items);

    // The item being placed now.
    void at(std::size_t index) { current_ = index; }
    std::size_t current() const { return current_; }

    // Whether an earlier item's reclaim took item `index`: its local object looked up (there
    // was none), its cache-only copies released, its access recorded and its object id chosen.
    bool taken(std::size_t index) const { return index < taken_.size() && taken_[index].has_value(); }
    std::uint64_t object_id(std::size_t index) const { return taken_.at(index)->object_id; }
    // The reservation made for a taken item, once; none when it reserves on its own.
    std::optional<ReserveOutcome> take_outcome(std::size_t index);
    // The reclaim context of a taken item whose duel began in the shared reclaim (its
    // admission decided, its probe answered no record): its own reclaim goes on with it.
    std::optional<tier::ReclaimCtx> reclaim_ctx(std::size_t index) const;

    // Whether an item's victims may go into a shared reclaim: its placement walk asks local
    // DRAM first, and its first reclaim action that does anything drops local objects.
    static bool drops_first(const KestrumClient& client, bool allow_shared_fs);

    // The current item found the arena full and its probe no record; `ctx` is its reclaim's.
    // Pops its victims and those of the later items that go to local DRAM with a probe answer
    // of no record (up to the first that does not, or whose duel finds no victim), removes their
    // records in one pipeline, settles each victim (freed once its record is gone, put back
    // otherwise) and reserves the items' slots in item order. The current item's answer: its
    // slot, the error of a removal among its victims, or none when it must go on reclaiming
    // with `ctx`. The later items' answers wait for them here.
    static runtime::Task<std::optional<ReserveOutcome>> reclaim_together(std::shared_ptr<BatchReclaim> self,
                                                                         ClientPtr client, std::uint64_t object_id,
                                                                         std::uint64_t stored_size,
                                                                         tier::ReclaimCtx ctx,
                                                                         runtime::RequestDeadline deadline,
                                                                         std::shared_ptr<ReclaimProbes> probes);

private:
    struct Taken {
        std::uint64_t object_id = 0;
        std::optional<tier::ReclaimCtx> ctx;
        std::optional<ReserveOutcome> outcome;
        // The outcome's local slot, freed if the put ends before the item's turn.
        tier::OwnedLocalSlot slot;
    };

    std::vector<Item> items_;
    std::vector<std::optional<Taken>> taken_;
    std::size_t current_ = 0;
};

}  // namespace kestrum::client
