/*
 * Keeps a list of fixed block sizes that is set once and then read without a lock, and picks the
 * block size for a payload. The pick relies on the ascending order that normalization gives, so a
 * list must be normalized before it is stored.
 */
#include "kestrum/client/size_classes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrum/error/error.hpp"

namespace kestrum::client {

std::vector<std::uint64_t> normalize_classes(std::vector<std::uint64_t> classes) {
    if (classes.empty()) throw Error("fixed block size classes must not be empty");
    if (std::find(classes.begin(), classes.end(), 0) != classes.end())
        throw Error("fixed block size classes must all be > 0");
    std::sort(classes.begin(), classes.end());
    // unique removes neighbouring duplicates alone, so the sort has to come first: 4096, 1024,
    // 4096 becomes 1024, 4096.
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    classes.shrink_to_fit();
    return classes;
}

std::string render_classes(std::span<const std::uint64_t> classes) {
    return fmt::format("[{}]", fmt::join(classes, ", "));
}

std::pair<bool, std::span<const std::uint64_t>> SizeClasses::set_once(std::vector<std::uint64_t> normalized) {
    auto fresh = std::make_unique<const std::vector<std::uint64_t>>(std::move(normalized));
    const std::vector<std::uint64_t>* expected = nullptr;
    // Succeeds while no list is stored. Otherwise expected receives the stored pointer, the new
    // list is freed on return, and the caller gets the earlier list with false, even if both are
    // equal.
    if (stored_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
        auto* won = fresh.release();
        return {true, std::span<const std::uint64_t>(*won)};
    }
    return {false, std::span<const std::uint64_t>(*expected)};
}

std::span<const std::uint64_t> SizeClasses::classes() const {
    const auto* stored = stored_.load(std::memory_order_acquire);
    if (!stored) return {};
    return std::span<const std::uint64_t>(*stored);
}

std::optional<std::uint64_t> SizeClasses::current_size() const {
    auto size = current_size_.load(std::memory_order_seq_cst);
    // Zero stands for no size set.
    if (size == 0) return std::nullopt;
    return size;
}

std::optional<std::uint64_t> SizeClasses::class_for(std::uint64_t size) const {
    auto all = classes();
    if (all.empty()) return std::nullopt;
    for (auto c : all) {
        // In ascending order the first fit is the smallest: with classes 1024 and 4096, a payload
        // of 1025 bytes gets 4096, and one of 4097 bytes throws below.
        if (c >= size) return c;
    }
    if (all.size() == 1) throw make_error("payload is {} bytes but fixed block size is {} bytes", size, all.back());
    throw make_error("payload is {} bytes but the largest of {} fixed block classes is {} bytes", size, all.size(),
                     all.back());
}

}  // namespace kestrum::client
