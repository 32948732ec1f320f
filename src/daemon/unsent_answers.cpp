/*
 * Keeps one process-wide atomic byte total: hold() adds to it by compare-and-swap and returns an
 * owner whose destructor subtracts the same amount. The settings supply the default bound and the
 * send timeout.
 */
#include "daemon/unsent_answers.hpp"

#include <algorithm>
#include <atomic>

#include "kestrum/env/settings.hpp"

namespace kestrum::daemon {

namespace {

std::atomic<std::uint64_t>& counted() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
}

// Gives its bytes back when the answer's last buffer goes.
class Held {
public:
    explicit Held(std::uint64_t bytes) : bytes_(bytes) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { counted().fetch_sub(bytes_, std::memory_order_relaxed); }

private:
    std::uint64_t bytes_;
};

}  // namespace

std::shared_ptr<const void> UnsentAnswers::hold(std::uint64_t bytes, std::uint64_t bound) {
    auto& total = counted();
    auto now = total.load(std::memory_order_relaxed);
    // A failed exchange reloads `now`, so admission is judged again on the total that other
    // threads left.
    do {
        // Testing bytes <= bound first keeps bound - bytes from wrapping. With a bound of 200 KiB,
        // an 80 KiB answer is admitted while at most 120 KiB are held.
        const bool admitted = bytes < kAlwaysAdmitted || now == 0 || (bytes <= bound && now <= bound - bytes);
        if (!admitted) return nullptr;
    } while (!total.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    try {
        return std::make_shared<const Held>(bytes);
    } catch (...) {
        // Without a Held, no destructor would give these bytes back.
        total.fetch_sub(bytes, std::memory_order_relaxed);
        throw;
    }
}

std::uint64_t UnsentAnswers::now() { return counted().load(std::memory_order_relaxed); }

std::uint64_t UnsentAnswers::bound() { return env::KESTRUM_SDK_UNSENT_ANSWER_BYTES.get(); }

std::chrono::milliseconds answer_send_timeout_from_settings() {
    // Saturated well below the clock's range: the bound is added to a time point.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
    // The minimum is taken unsigned, so the cast cannot turn a huge setting negative.
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(env::KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS.get(), kLongest)));
}

}  // namespace kestrum::daemon
