#pragma once
// KestrumError: the two failures that callers may need to tell apart by type — a read that
// found no copy of a key, and a step that ran out of its time limit. It travels unchanged as
// the typed cause inside kestrum::Error.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestrum {

class KestrumError {
public:
    struct CacheMiss {
        std::string key;
        bool operator==(const CacheMiss&) const = default;
    };
    struct Timeout {
        std::string operation;
        std::uint64_t timeout_ms = 0;
        bool operator==(const Timeout&) const = default;
    };

    static KestrumError cache_miss(std::string_view key);
    static KestrumError timeout(std::string_view operation, std::uint64_t timeout_ms);

    bool is_cache_miss() const { return std::holds_alternative<CacheMiss>(value_); }
    bool is_timeout() const { return std::holds_alternative<Timeout>(value_); }
    const CacheMiss* as_cache_miss() const { return std::get_if<CacheMiss>(&value_); }
    const Timeout* as_timeout() const { return std::get_if<Timeout>(&value_); }

    // "cache miss: {key}" or "{operation} timed out after {timeout_ms} ms".
    std::string display() const;
    // CacheMiss { key: "..." } / Timeout { operation: "...", timeout_ms: N }
    std::string debug() const;

    bool operator==(const KestrumError&) const = default;

private:
    explicit KestrumError(std::variant<CacheMiss, Timeout> v) : value_(std::move(v)) {}
    std::variant<CacheMiss, Timeout> value_;
};

// Quotes a text as a debug string: double quotes around it, with quotes, backslashes,
// control characters and other non-printable characters escaped. Valid UTF-8 text outside
// ASCII is kept as is.
std::string debug_quote(std::string_view text);

}  // namespace kestrum
