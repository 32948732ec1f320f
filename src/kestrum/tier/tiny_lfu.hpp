#pragma once
// TinyLfuSketch: a count-min frequency sketch of four rows of 4-bit counters (stored one per
// byte, saturating at 15). Every `reset_after` records all counters are halved, so old
// popularity fades. Used by the placement policy, a cache node's slot ledger and the read
// path's hot cache. Not synchronised: owners keep it under their own lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::tier {

class TinyLfuSketch {
public:
    static constexpr std::size_t kRows = 4;
    static constexpr std::size_t kDefaultWidth = 16384;
    static constexpr std::uint64_t kDefaultResetAfter = 8192;
    static constexpr std::uint8_t kMaxCount = 15;

    // 4 rows of 16384 counters, all 0, aging window 8192.
    TinyLfuSketch() : TinyLfuSketch(kDefaultWidth, kDefaultResetAfter) {}
    // `width` must be a power of two; `reset_after` is raised to at least 1.
    TinyLfuSketch(std::size_t width, std::uint64_t reset_after);

    // One sample of the key: each of its four counters grows by one (up to 15); ages the
    // sketch when the window is full.
    void record(std::string_view key);
    // The smallest of the key's four counters (0..=15). Changes nothing.
    std::uint8_t estimate(std::string_view key) const;

    void set_reset_after(std::uint64_t n) { reset_after_ = n == 0 ? 1 : n; }
    std::uint64_t reset_after() const { return reset_after_; }
    std::uint64_t sample_count() const { return sample_count_; }
    std::size_t width() const { return width_; }

    // "TinyLfuSketch { counters: <n> counters, width: .., sample_count: .., reset_after: .. }"
    std::string debug() const;

private:
    std::size_t index(std::size_t row, std::string_view key) const;

    std::vector<std::uint8_t> counters_;
    std::size_t width_;
    std::uint64_t sample_count_ = 0;
    std::uint64_t reset_after_;
};

}  // namespace kestrum::tier
