#pragma once
// One reclaim for the items of a put batch that find the arena full one after another. When an
// item must evict, the victims the batch's later items would each take in their turn are popped
// with its own (each later item with its own W-TinyLFU duel, scan limit and shortfall, in item
// order, so the same victims and no more). A settlement task then removes their records in one
// Redis pipeline, frees each item's victims and reserves its slot, item after item, and hands
// each slot out as soon as it is reserved: the put copies into the first item's slot while the
// later items' victims are still being freed. The put only pops (and puts every popped victim
// back if it is cut short while it does); from the last pop on the victims are the settlement
// task's, so a put cancelled meanwhile cannot leave one taken. An item left without a slot (its duel
// lost, a reader's lease holds back a victim's range, another put took the room) goes on
// reclaiming on its own from where the shared reclaim left it.
//
// Who owns a reserved slot: the shared reclaim, from its reservation until the put takes it
// (take_outcome, or reclaim_together's answer for the first item), then the put. A slot the
// put never takes (it ended early, or left the item to another path) is freed when the shared
// reclaim is destroyed, which the settlement task, holding it, outlives. The reservations are
// guarded by a mutex, since the put may take them on another thread while the task runs; the
// plan (which items were taken, their object ids and duels) is fixed before the task starts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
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
    // The stored bytes of the item being placed now and of the later ones: the room the batch's
    // reclaim may look for.
    std::uint64_t bytes_from_current() const {
        std::uint64_t total = 0;
        for (auto i = current_; i < items_.size(); ++i) total += items_[i].stored_size.value_or(0);
        return total;
    }

    // Whether an earlier item's reclaim took item `index`: its local object looked up (there
    // was none), its cache-only copies released, its access recorded and its object id chosen.
    bool taken(std::size_t index) const { return index < taken_.size() && taken_[index].has_value(); }
    std::uint64_t object_id(std::size_t index) const { return taken_.at(index)->object_id; }
    // The reservation made for a taken item, once; none when it reserves on its own, or when
    // the settlement that reserves it is still on its way (wait for it first: wait_here, or
    // settled).
    std::optional<ReserveOutcome> take_outcome(std::size_t index);
    // On a thread outside the runtime: true at once when the taken item's reservation is in
    // place; otherwise waits until its settlement has ended, at most until `deadline` (false
    // when the time ran out first).
    bool wait_here(std::size_t index, const runtime::RequestDeadline& deadline) const;
    // Waits until no settlement of the batch runs any more; the same on a thread outside the
    // runtime, at most until `deadline` (false when the time ran out first).
    static runtime::Task<void> settled(std::shared_ptr<BatchReclaim> self);
    bool wait_settled_here(const runtime::RequestDeadline& deadline) const;
    // The reclaim context of a taken item whose duel began in the shared reclaim (its
    // admission decided, its probe answered no record): its own reclaim goes on with it.
    std::optional<tier::ReclaimCtx> reclaim_ctx(std::size_t index) const;

    // Whether an item's victims may go into a shared reclaim: its placement walk asks local
    // DRAM first, and its first reclaim action that does anything drops local objects.
    static bool drops_first(const KestrumClient& client, bool allow_shared_fs);

    // The current item found the arena full and its probe no record; `ctx` is its reclaim's.
    // Pops its victims and those of the later items that go to local DRAM with a probe answer
    // of no record (up to the first that does not, or whose duel finds no victim), and starts the
    // settlement, which removes their records in one pipeline (each victim whose record stayed
    // goes back), then frees each item's victims and reserves its slot in item order. The
    // current item's answer, given as soon as it is reserved: its slot, the error of a removal
    // among its victims, or none when it must go on reclaiming with `ctx`. The later items'
    // answers wait for them here.
    static runtime::Task<std::optional<ReserveOutcome>> reclaim_together(std::shared_ptr<BatchReclaim> self,
                                                                         ClientPtr client, std::uint64_t object_id,
                                                                         std::uint64_t stored_size,
                                                                         tier::ReclaimCtx ctx,
                                                                         runtime::RequestDeadline deadline,
                                                                         std::shared_ptr<ReclaimProbes> probes);

private:
    // One item's reservation, handed from the settlement to the put; guarded by mu_.
    struct Handoff {
        bool ready = false;
        // The put asked for it and went on without it: a reservation that comes later goes back.
        bool given_up = false;
        std::optional<ReserveOutcome> outcome;
        // The outcome's local slot, freed if the put never takes it.
        tier::OwnedLocalSlot slot;
    };
    struct Taken {
        std::uint64_t object_id = 0;
        std::optional<tier::ReclaimCtx> ctx;
        Handoff handoff;
    };
    struct Planned;
    struct Settlement;

    // The settlement task: settle_items, whose failure it logs, then end. It holds the client
    // whole: the removal, the frees and the table's and metadata cache's bookkeeping it runs are
    // the client's steps, as the single put's reclaim runs them.
    static runtime::Task<void> settle(std::shared_ptr<BatchReclaim> self, ClientPtr client,
                                      std::shared_ptr<Settlement> settlement);
    // Removes the victims' records in one pipeline (a victim whose record stays goes back to the
    // recency order), frees each planned item's victims whose records are gone and reserves its
    // slot, in item order, handing each out; then the victims' entries and cached records go.
    static runtime::Task<void> settle_items(std::shared_ptr<BatchReclaim> self, ClientPtr client,
                                            std::shared_ptr<Settlement> settlement);
    // The middle of settle_items: each planned item's victims whose records are gone freed (in
    // `freed`; `tried` marks each victim whose free was begun) and its slot reserved and
    // handed out, in item order.
    static runtime::Task<void> hand_out_items(std::shared_ptr<BatchReclaim> self, ClientPtr client,
                                              std::shared_ptr<Settlement> settlement,
                                              std::vector<std::optional<tier::ReleaseOutcome>>* freed,
                                              std::vector<bool>* tried);
    // Puts the planned item's reservation where its taker finds it; the first item's taker,
    // waiting on the runtime, wakes.
    void hand_out(const Settlement& settlement, std::size_t p, std::optional<ReserveOutcome> outcome,
                  tier::OwnedLocalSlot slot);
    // Ends the settlement: the items not handed out yet are, without a reservation, and every
    // waiter wakes.
    void end(const Settlement& settlement);
    // The handoff of a planned item; the caller holds mu_.
    Handoff& handoff_of(const Settlement& settlement, std::size_t p);

    std::vector<Item> items_;
    std::vector<std::optional<Taken>> taken_;
    std::size_t current_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable settlement_ended_;
    // Guarded by mu_, with every Taken's handoff: the first item's reservation, and whether a
    // settlement runs (`done` is set when it ends).
    Handoff first_;
    bool settling_ = false;
    std::shared_ptr<runtime::Event> done_;
};

// Test seam: awaited by a batch's shared reclaim at each step below. Empty: nothing.
enum class BatchReclaimStep {
    PlanItem,       // before a later item's turn in the plan (its lookup, copies, duel and pops)
    RemoveRecords,  // before the victims' records are removed
    ForgetVictims,  // every planned item's slot handed out, before the victims' entries leave the table
};
void set_batch_reclaim_pause(std::function<runtime::Task<void>(BatchReclaimStep)> pause);

}  // namespace kestrum::client
