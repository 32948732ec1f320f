/*
 * Keeps the lent bytes in one process-wide atomic: take reserves its share there before building a
 * loan, and the destructor subtracts the same amount.
 */
#include "daemon/arena_loan.hpp"

namespace kestrum::daemon {

std::atomic<std::uint64_t>& ArenaLoan::lent() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
}

std::shared_ptr<ArenaLoan> ArenaLoan::take(std::uint64_t bytes, std::uint64_t capacity,
                                           std::chrono::steady_clock::time_point until) {
    const std::uint64_t share = capacity / kArenaShare;
    auto& total = lent();
    auto now = total.load(std::memory_order_relaxed);
    do {
        // Testing bytes first keeps share - bytes from wrapping. With capacity 800 the share is
        // 100, so a loan of 30 passes while now is at most 70.
        if (bytes > share || now > share - bytes) return nullptr;
    } while (!total.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return std::shared_ptr<ArenaLoan>(new ArenaLoan(bytes, until));
}

std::uint64_t ArenaLoan::lent_now() { return lent().load(std::memory_order_relaxed); }

ArenaLoan::~ArenaLoan() {
    leases_.clear();
    lent().fetch_sub(bytes_, std::memory_order_relaxed);
    timers_.clear();
}

}  // namespace kestrum::daemon
