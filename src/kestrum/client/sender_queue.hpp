#pragma once
// SenderQueue: the queue in front of one of the client's background senders (the publisher of
// put batches' records, the sender of shared-filesystem access records). Callers append and
// return; the caller that finds the sender idle starts it, holding a Busy. The sender takes
// everything queued per round, and when a look finds nothing queued it marks itself idle in the
// same hold of the lock, so no append is ever left behind by a sender that stopped looking.
//
// Two lists take turns: the sender swaps the queued list out for the spare one and hands the
// emptied list back once it has taken the items over, so callers append without allocating
// once the lists have grown (a list made on a caller's thread and freed on the runtime's would
// never return to the caller's allocator).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrum::client {

template <class Item>
class SenderQueue {
public:
    // Marks the sender idle again and drops what is queued, unless the sender did so itself:
    // kept in the sender's frame, so a sender aborted at any wait (or never run) never leaves
    // the queue marked busy.
    class Busy {
    public:
        explicit Busy(std::shared_ptr<SenderQueue> q) : q_(std::move(q)) {}
        Busy(Busy&& o) noexcept : q_(std::move(o.q_)) {}
        Busy& operator=(Busy&&) = delete;
        ~Busy() {
            if (!q_) return;
            std::lock_guard lock(q_->mu_);
            q_->queued_.clear();
            q_->queued_count_.store(0, std::memory_order_release);
            q_->busy_ = false;
        }

    private:
        friend class SenderQueue;
        std::shared_ptr<SenderQueue> q_;
    };

    // Appends under the queue's lock through `add(queued)`, which answers whether it added
    // anything; true when it did and the sender was idle: the caller then starts the sender
    // with a Busy of this queue.
    template <class Add>
    bool append(Add&& add) {
        std::lock_guard lock(mu_);
        const bool added = add(queued_);
        queued_count_.store(queued_.size(), std::memory_order_release);
        if (!added || busy_) return false;
        busy_ = true;
        return true;
    }

    // The sender's next round: the queued items swapped into `taken` (empty on entry). False,
    // with the sender marked idle and `busy` done, when nothing is queued.
    bool take(std::vector<Item>& taken, Busy& busy) {
        std::lock_guard lock(mu_);
        if (queued_.empty()) {
            busy_ = false;
            busy.q_.reset();
            return false;
        }
        taken.swap(queued_);
        queued_.swap(spare_);
        queued_count_.store(0, std::memory_order_release);
        ++rounds_;
        return true;
    }

    // Hands back a list the sender has emptied, for callers to append to later.
    void give_back(std::vector<Item> emptied) {
        emptied.clear();
        std::lock_guard lock(mu_);
        if (spare_.capacity() < emptied.capacity()) spare_.swap(emptied);
    }

    // How many items wait for the sender to take them; read without the lock, so a figure of
    // a moment ago.
    std::size_t queued() const { return queued_count_.load(std::memory_order_acquire); }

    // How many rounds the sender has taken (tests).
    std::uint64_t rounds() const {
        std::lock_guard lock(mu_);
        return rounds_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Item> queued_;  // guarded by mu_
    std::vector<Item> spare_;   // guarded by mu_
    bool busy_ = false;         // the sender runs or is being started; guarded by mu_
    std::uint64_t rounds_ = 0;  // guarded by mu_
    std::atomic<std::size_t> queued_count_{0};  // queued_.size(), written under mu_
};

}  // namespace kestrum::client
