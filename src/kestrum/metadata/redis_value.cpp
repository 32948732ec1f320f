/*
 * Turns one Redis reply into the C++ type the caller asked for. as_string, as_integer and as_array
 * first throw an error reply as itself, so a server error is never reported as a wrong type; the
 * other converters build on these three. A reply of another shape ends in type_error, which quotes
 * it through debug.
 */
#include "kestrum/metadata/redis_value.hpp"

#include <charconv>

#include "kestrum/error/kestrum_error.hpp"
#include "kestrum/metadata/redis_error.hpp"

namespace kestrum::metadata {

namespace {

[[noreturn]] void type_error(const RedisValue& v, std::string_view wanted) {
    throw RedisError(RedisErrorKind::Type,
                     fmt::format("redis reply has an incompatible type: wanted {}, got {}", wanted, v.debug()));
}

}  // namespace

void RedisValue::throw_if_error() const {
    if (type_ == Type::Error) throw RedisError::from_reply(text_);
}

std::string RedisValue::as_string() const {
    throw_if_error();
    switch (type_) {
        case Type::String:
        case Type::Status: return text_;
        case Type::Integer: return fmt::format("{}", int_);
        // Nil and Array end here; Error was thrown above.
        default: type_error(*this, "a string");
    }
}

std::optional<std::string> RedisValue::as_optional_string() const {
    // Nil has to be caught first, since as_string reports it as a type error.
    if (type_ == Type::Nil) return std::nullopt;
    return as_string();
}

std::optional<std::string> RedisValue::take_optional_string() && {
    // Only these two types give their text away; the others, an error reply included, are handled
    // by as_optional_string.
    if (type_ == Type::String || type_ == Type::Status) return std::move(text_);
    return as_optional_string();
}

std::int64_t RedisValue::as_integer() const {
    throw_if_error();
    if (type_ == Type::Integer) return int_;
    if (type_ == Type::String || type_ == Type::Status) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
        // The whole text must be one number: "42" gives 42, but "42x" stops early, "" has no
        // digits and a value beyond 64 bits sets ec, so these three reach the type error.
        if (ec == std::errc() && p == text_.data() + text_.size() && !text_.empty()) return v;
    }
    type_error(*this, "an integer");
}

// The reference points into this reply and is valid no longer than it.
const std::vector<RedisValue>& RedisValue::as_array() const {
    throw_if_error();
    if (type_ != Type::Array) type_error(*this, "an array");
    return items_;
}

std::vector<std::optional<std::string>> RedisValue::as_optional_string_list() const {
    std::vector<std::optional<std::string>> out;
    const auto& arr = as_array();
    out.reserve(arr.size());
    for (const auto& v : arr) out.push_back(v.as_optional_string());
    return out;
}

std::vector<std::string> RedisValue::as_string_list() const {
    std::vector<std::string> out;
    const auto& arr = as_array();
    out.reserve(arr.size());
    // A nil element throws here, unlike in as_optional_string_list.
    for (const auto& v : arr) out.push_back(v.as_string());
    return out;
}

std::vector<std::int64_t> RedisValue::as_integer_list() const {
    std::vector<std::int64_t> out;
    const auto& arr = as_array();
    out.reserve(arr.size());
    for (const auto& v : arr) out.push_back(v.as_integer());
    return out;
}

std::string RedisValue::debug() const {
    switch (type_) {
        case Type::Nil: return "nil";
        case Type::Status: return "+" + text_;
        case Type::Error: return "-" + text_;
        case Type::Integer: return fmt::format(":{}", int_);
        case Type::String: return debug_quote(text_);
        case Type::Array: {
            std::string s = "[";
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (i) s += ", ";
                // Nested arrays recurse: an array of integer 1 and nil prints as [:1, nil].
                s += items_[i].debug();
            }
            return s + "]";
        }
    }
    return "?";
}

}  // namespace kestrum::metadata
