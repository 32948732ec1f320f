#pragma once
// Small rules shared across the system: human size texts, the client-id and key-length rules,
// and the sampled content fingerprint (a few evenly spread byte windows of a payload,
// concatenated; not a hash).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum::model {

// A byte count, or the error message.
std::variant<std::uint64_t, std::string> parse_size_bytes(std::string_view text);

// Empty on success, else the error message. The id becomes a directory name, so only ASCII
// letters, digits, '.', '_' and '-' are allowed.
std::string validate_client_id(std::string_view client_id);

// The longest key an object may have, in bytes. Every front end refuses longer keys before any
// work: each distinct key is held in Redis and in the client's indexes, and the cache node's
// RESERVE frame accepts no longer one (tier/remote_rpc/wire.hpp bounds it with the same number).
inline constexpr std::size_t kMaxKeyBytes = 65536;

// Empty when the key is within kMaxKeyBytes, else the refusal
// "key is N bytes, longer than the limit of 65536".
std::string validate_key(std::string_view key);

struct FingerprintWindow {
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const FingerprintWindow&) const = default;
};

// At most 4 equal windows, evenly spread, first at 0 and last ending at the payload end.
std::vector<FingerprintWindow> fingerprint_windows(std::uint64_t payload_len, std::uint64_t sample_bytes);

// The bytes of every window, concatenated.
std::vector<std::uint8_t> payload_fingerprint(std::span<const std::uint8_t> payload, std::uint64_t sample_bytes);

}  // namespace kestrum::model
