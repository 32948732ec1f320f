#pragma once
// The fixed-block size classes of one client: a set-once list of allowed object sizes and the
// largest of them. While no list is set, fixed-block mode is off and puts keep their payload
// sizes. Reads take no lock: the list is published once through an atomic pointer and never
// changes afterwards.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::client {

// The list sorted ascending with duplicates collapsed. Throws "fixed block size classes must
// not be empty" or "fixed block size classes must all be > 0".
std::vector<std::uint64_t> normalize_classes(std::vector<std::uint64_t> classes);

// "[4096, 8192]".
std::string render_classes(std::span<const std::uint64_t> classes);

class SizeClasses {
public:
    SizeClasses() = default;
    SizeClasses(const SizeClasses&) = delete;
    SizeClasses& operator=(const SizeClasses&) = delete;
    ~SizeClasses() { delete stored_.load(std::memory_order_acquire); }

    // Stores a normalised list when none is stored yet. Returns whether this call stored it,
    // and the list stored now (this one or the earlier winner's).
    std::pair<bool, std::span<const std::uint64_t>> set_once(std::vector<std::uint64_t> normalized);

    // The stored classes ascending; empty while unset.
    std::span<const std::uint64_t> classes() const;
    // The largest class, or none while its value is still 0 (it is written just after the
    // list, so a reader may for a moment see the list and no size yet).
    std::optional<std::uint64_t> current_size() const;
    void set_current_size(std::uint64_t size) { current_size_.store(size, std::memory_order_seq_cst); }

    // The smallest class that holds `size` bytes, or none while unset. Throws "payload is {}
    // bytes but fixed block size is {} bytes" (one class) or "payload is {} bytes but the
    // largest of {} fixed block classes is {} bytes" when no class is large enough.
    std::optional<std::uint64_t> class_for(std::uint64_t size) const;

private:
    std::atomic<const std::vector<std::uint64_t>*> stored_{nullptr};  // owned; set once
    std::atomic<std::uint64_t> current_size_{0};
};

}  // namespace kestrum::client
