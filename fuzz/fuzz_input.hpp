#pragma once
// What the fuzz targets share: a cursor over libFuzzer's input that hands out the bytes a
// server would read next, and the check that stops a run when a decoder breaks a promise.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace kestrum::fuzz {

// Reads the input front to back, the way a server reads a connection: a read past the end is
// the peer closing the stream, which ends the exchange.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    std::size_t remaining() const { return rest_.size(); }
    std::span<const std::uint8_t> rest() const { return rest_; }

    // The next `n` bytes, or nothing when fewer are left.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > rest_.size()) return std::nullopt;
        auto out = rest_.first(static_cast<std::size_t>(n));
        rest_ = rest_.subspan(static_cast<std::size_t>(n));
        return out;
    }

    template <std::size_t N>
    std::optional<std::span<const std::uint8_t, N>> take_fixed() {
        auto got = take(N);
        if (!got) return std::nullopt;
        return std::span<const std::uint8_t, N>(got->data(), N);
    }

    // Drops up to `n` bytes (a payload the server would read and discard).
    void skip(std::uint64_t n) { rest_ = rest_.subspan(n < rest_.size() ? static_cast<std::size_t>(n) : rest_.size()); }

private:
    std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A broken promise of the code under test: reported and fatal, so libFuzzer keeps the input.
inline void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace kestrum::fuzz
