/*
 * Keeps, per batch index, an optional slot already reserved on a remote DRAM backend, so later
 * items can be reserved along with the current one. The caller moves the cursor with at(), which
 * frees the slots it passes, then tries take(). later_for() picks companions for a reservation and
 * reserve_with_later() sends them together, storing their slots in held_ for later take() calls.
 * give_back() or the destructor frees what remains.
 */
#include "kestrum/client/write/remote_reserve_ahead.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestrum/client/write/write_steps.hpp"

namespace kestrum::client {

namespace {

struct Unused {
    std::shared_ptr<tier::RemoteDramBackend> peer;
    tier::Slot slot;
};

// FREE of each slot, one after another; a failure leaves the reservation to the node's reaper.
runtime::Task<void> free_all(std::vector<Unused> unused) {
    for (auto& u : unused) {
        auto free = free_quietly(u.peer, std::move(u.slot));
        co_await std::move(free);
    }
}

}  // namespace

// held_ is sized from the member items_, since the parameter has been moved from by then; this
// relies on items_ being declared before held_.
RemoteReserveAhead::RemoteReserveAhead(runtime::Executor ex, std::vector<Item> items)
    : ex_(std::move(ex)), items_(std::move(items)), held_(items_.size()) {}

RemoteReserveAhead::~RemoteReserveAhead() {
    std::vector<Unused> unused;
    for (auto& h : held_) {
        if (h) unused.push_back(Unused{std::move(h->peer), std::move(h->slot)});
    }
    if (unused.empty()) return;
    // A destructor cannot await, so the frees run detached on ex_; free_all owns the backends and
    // slots and touches nothing of this object.
    boost::asio::co_spawn(ex_, free_all(std::move(unused)), boost::asio::detached);
}

std::size_t RemoteReserveAhead::held() const {
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const auto& h) { return h.has_value(); }));
}

runtime::Task<void> RemoteReserveAhead::at(std::size_t index) {
    std::vector<Unused> unused;
    // The cursor's own slot is included: going from 2 to 5 frees 2, 3 and 4.
    for (std::size_t i = current_; i < index && i < held_.size(); ++i) {
        if (held_[i]) unused.push_back(Unused{std::move(held_[i]->peer), std::move(held_[i]->slot)});
        held_[i].reset();
    }
    current_ = index;
    if (unused.empty()) co_return;
    auto free = free_all(std::move(unused));
    co_await std::move(free);
}

std::optional<std::pair<std::shared_ptr<tier::RemoteDramBackend>, tier::Slot>> RemoteReserveAhead::take(
    const std::vector<std::shared_ptr<tier::RemoteDramBackend>>& peers, std::uint64_t size) {
    if (current_ >= held_.size() || !held_[current_]) return std::nullopt;
    auto& h = *held_[current_];
    // On a mismatch the slot stays held, and the next forward at() frees it.
    if (h.slot.size != size || std::find(peers.begin(), peers.end(), h.peer) == peers.end()) return std::nullopt;
    auto out = std::pair{std::move(h.peer), std::move(h.slot)};
    held_[current_].reset();
    return out;
}

std::vector<std::size_t> RemoteReserveAhead::later_for(const tier::TierRegistry& tiers,
                                                       const tier::RemoteDramBackend& peer) const {
    std::vector<std::size_t> out;
    if (current_ >= items_.size()) return out;
    // One reservation per key: a key given twice in the batch is reserved for its first item.
    std::unordered_set<std::string_view> keys{items_[current_].key};
    for (std::size_t j = current_ + 1; j < items_.size(); ++j) {
        // The extra one counts the current item's own request: a limit of 4 would allow 3 later
        // items.
        if (out.size() + 1 >= tier::RemoteDramBackend::kMaxPipelinedReserves) break;
        const auto& item = items_[j];
        if (item.size == 0 || held_[j] || !keys.insert(item.key).second) continue;
        for (const auto& p : tiers.remote_dram_peers_for_key(item.key)) {
            if (item.size > p->capacity_total()) continue;
            if (p.get() == &peer) out.push_back(j);
            // Only the first peer large enough decides: with capacities 100 and 200, an item of
            // 150 is judged on the second.
            break;
        }
    }
    return out;
}

runtime::Task<std::optional<tier::Slot>> RemoteReserveAhead::reserve_with_later(
    std::shared_ptr<RemoteReserveAhead> self, std::shared_ptr<tier::RemoteDramBackend> peer,
    tier::ReserveRequest request, std::vector<std::size_t> later) {
    if (later.empty()) co_return co_await peer->reserve(std::move(request));
    std::vector<tier::ReserveRequest> requests;
    requests.reserve(later.size() + 1);
    requests.push_back(std::move(request));
    for (const auto j : later) requests.push_back(tier::ReserveRequest{self->items_[j].key, 0, self->items_[j].size, 1});
    auto many = peer->reserve_many(std::move(requests));
    auto answers = co_await std::move(many);
    // Answer 0 is the current item's, so for later {4, 7} answers 1 and 2 fill held_[4] and
    // held_[7]. This precedes the throw below, which would otherwise lose those slots without a
    // FREE.
    for (std::size_t k = 0; k < later.size(); ++k) {
        auto& answer = answers[k + 1];
        if (answer.ok() && answer.value()) self->held_[later[k]] = Held{peer, std::move(*answer.value())};
    }
    if (!answers[0].ok()) throw answers[0].error();
    co_return std::move(answers[0].value());
}

runtime::Task<void> RemoteReserveAhead::give_back(std::shared_ptr<RemoteReserveAhead> self) {
    auto all = self->at(self->held_.size());
    co_await std::move(all);
}

}  // namespace kestrum::client
