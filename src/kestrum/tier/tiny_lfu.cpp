/*
 * Estimates how often keys were recorded lately, in memory that does not grow with the number of
 * keys. Recording and estimating find a key's counters through the same hash, so both reach the
 * same cells. Recording also drives the aging.
 */
#include "kestrum/tier/tiny_lfu.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/tier/fnv.hpp"

namespace kestrum::tier {

TinyLfuSketch::TinyLfuSketch(std::size_t width, std::uint64_t reset_after)
    : width_(width), reset_after_(reset_after == 0 ? 1 : reset_after) {
    if (width == 0 || (width & (width - 1)) != 0) fatal("TinyLfuSketch width must be a power of two");
    counters_.assign(kRows * width_, 0);
}

std::size_t TinyLfuSketch::index(std::size_t row, std::string_view key) const {
    // Row r hashes the row number as one byte, then 0xFF, then the key.
    Fnv1a64 h;
    h.update(static_cast<std::uint8_t>(row));
    h.update(static_cast<std::uint8_t>(0xFF));
    h.update(key);
    // The mask equals a modulo only because the width is a power of two; with width 16384, row 2
    // owns counters 32768 to 49151.
    return row * width_ + static_cast<std::size_t>(h.value() & (width_ - 1));
}

void TinyLfuSketch::record(std::string_view key) {
    for (std::size_t r = 0; r < kRows; ++r) {
        auto& c = counters_[index(r, key)];
        if (c < kMaxCount) ++c;
    }
    if (sample_count_ != std::numeric_limits<std::uint64_t>::max()) ++sample_count_;
    if (sample_count_ >= reset_after_) {
        // Halving rounds down: 15 becomes 7 and 1 becomes 0, the sample just added included.
        for (auto& c : counters_) c = static_cast<std::uint8_t>(c >> 1);
        sample_count_ = 0;
    }
}

std::uint8_t TinyLfuSketch::estimate(std::string_view key) const {
    std::uint8_t m = kMaxCount;
    // Colliding keys can only push a counter up, so the smallest row is the least inflated.
    for (std::size_t r = 0; r < kRows; ++r) m = std::min(m, counters_[index(r, key)]);
    return m;
}

std::string TinyLfuSketch::debug() const {
    return fmt::format("TinyLfuSketch {{ counters: {} counters, width: {}, sample_count: {}, reset_after: {} }}",
                       counters_.size(), width_, sample_count_, reset_after_);
}

}  // namespace kestrum::tier
