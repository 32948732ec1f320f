#pragma once
// The values that travel over a Redis connection: RedisCommand, the arguments of one command
// (binary-safe byte strings), and RedisValue, one RESP2 reply owned as a C++ value. The
// converters throw RedisError of kind Type when a reply has another shape than asked for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrum::metadata {

// One command: its name and arguments, each a byte string.
class RedisCommand {
public:
    RedisCommand() = default;
    // RedisCommand{"HGET", key, "data"}: texts only. A variadic constructor rather than an
    // initializer list, so that a braced command may stand inside a co_await expression
    // (g++ 12 rejects initializer-list arrays there).
    template <class... A>
        requires(sizeof...(A) > 0 && (std::is_convertible_v<const A&, std::string_view> && ...))
    RedisCommand(const A&... args) {  // NOLINT(google-explicit-constructor)
        args_.reserve(sizeof...(A));
        (args_.emplace_back(std::string_view(args)), ...);
    }
    explicit RedisCommand(std::vector<std::string> args) : args_(std::move(args)) {}

    // Appends one argument: texts as they are, integers in decimal.
    RedisCommand& arg(std::string_view a) {
        args_.emplace_back(a);
        return *this;
    }
    template <class I>
        requires std::is_integral_v<I>
    RedisCommand& arg(I value) {
        args_.push_back(fmt::format("{}", value));
        return *this;
    }

    const std::vector<std::string>& args() const { return args_; }
    bool empty() const { return args_.empty(); }

private:
    std::vector<std::string> args_;
};

// One reply. Strings keep their bytes exactly; status and error replies keep their text.
class RedisValue {
public:
    enum class Type { Nil, Status, Error, Integer, String, Array };

    RedisValue() = default;  // nil
    static RedisValue nil() { return {}; }
    static RedisValue status(std::string s) { return RedisValue(Type::Status, std::move(s)); }
    static RedisValue error(std::string s) { return RedisValue(Type::Error, std::move(s)); }
    static RedisValue string(std::string s) { return RedisValue(Type::String, std::move(s)); }
    static RedisValue integer(std::int64_t v) {
        RedisValue r(Type::Integer, {});
        r.int_ = v;
        return r;
    }
    static RedisValue array(std::vector<RedisValue> items) {
        RedisValue r(Type::Array, {});
        r.items_ = std::move(items);
        return r;
    }

    Type type() const { return type_; }
    bool is_nil() const { return type_ == Type::Nil; }
    bool is_error() const { return type_ == Type::Error; }
    bool is_array() const { return type_ == Type::Array; }
    // Status, error and string replies: their text. Empty for the others.
    const std::string& text() const { return text_; }
    std::int64_t int_value() const { return int_; }
    const std::vector<RedisValue>& items() const { return items_; }
    std::vector<RedisValue>& items() { return items_; }

    // Converters (throw RedisError, kind Type, on another shape; an error reply throws itself).
    // A string or status reply as text; an integer in decimal.
    std::string as_string() const;
    // As as_string, nil giving nullopt.
    std::optional<std::string> as_optional_string() const;
    // The same, moving a string or status reply's text out instead of copying it.
    std::optional<std::string> take_optional_string() &&;
    // An integer reply, or a string/status holding a decimal integer.
    std::int64_t as_integer() const;
    // An array reply's elements.
    const std::vector<RedisValue>& as_array() const;
    // An array of strings / nils.
    std::vector<std::optional<std::string>> as_optional_string_list() const;
    std::vector<std::string> as_string_list() const;
    std::vector<std::int64_t> as_integer_list() const;
    // Throws the RedisError of an error reply; does nothing for other replies.
    void throw_if_error() const;

    // A short debug form for messages: "nil", "+OK", "-ERR x", ":1", "\"bytes\"", "[..]".
    std::string debug() const;

    bool operator==(const RedisValue&) const = default;

private:
    RedisValue(Type t, std::string s) : type_(t), text_(std::move(s)) {}
    Type type_ = Type::Nil;
    std::string text_;
    std::int64_t int_ = 0;
    std::vector<RedisValue> items_;
};

}  // namespace kestrum::metadata
