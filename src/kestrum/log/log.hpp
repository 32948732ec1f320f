#pragma once
// Structured logging facade over spdlog. Every event has a target (the module path of the
// code that emits it, e.g. "kestrum::client::put"), a message and named fields rendered as
// key=value. A filter of directives ("warn", "kestrum::metadata=debug", comma-separated,
// longest matching target prefix wins) decides what reaches standard output. Tests install
// a Capture to see every event with its fields, whatever the filter says.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kestrum {
class Error;
}

namespace kestrum::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
    std::string key;
    std::string value;
};

// Turns a value into its field text: strings as they are, errors by their display text,
// numbers and other formattable values through fmt.
std::string field_text(const Error& e);
inline std::string field_text(std::string_view s) { return std::string(s); }
inline std::string field_text(const std::string& s) { return s; }
inline std::string field_text(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string field_text(bool b) { return b ? "true" : "false"; }
template <class T>
    requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, bool> &&
             !std::is_base_of_v<Error, T>)
std::string field_text(const T& v) {
    return fmt::format("{}", v);
}

template <class T>
Field field(std::string_view key, const T& value) {
    return Field{std::string(key), field_text(value)};
}

// Whether an event of this level and target would be written anywhere (stdout or a capture).
bool enabled(Level level, std::string_view target);

// Writes one event. Fields are rendered in the order given.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::trace, target)) emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::debug, target)) emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::info, target)) emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::warn, target)) emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::error, target)) emit(Level::error, target, message, fields);
}

// The logging calls for code that runs per operation: the message and the fields are
// evaluated only when the level is enabled for the target, so a filtered-out event builds no
// strings. Fields follow the message as a plain list, e.g.
//   KESTRUM_LOG_DEBUG(kTarget, "TCP peer read", log::field("endpoint", endpoint));
// The target is evaluated once (it is needed for the check); the rest only when enabled.
#define KESTRUM_LOG_AT(level, target, message, ...)                                                   \
    do {                                                                                              \
        const ::kestrum::log::Level kestrum_log_level_ = (level);                                     \
        const auto& kestrum_log_target_ = (target);                                                  \
        if (::kestrum::log::enabled(kestrum_log_level_, kestrum_log_target_)) {                       \
            ::kestrum::log::emit(kestrum_log_level_, kestrum_log_target_, (message),                  \
                                 ::std::initializer_list<::kestrum::log::Field>{__VA_ARGS__});         \
        }                                                                                             \
    } while (false)
#define KESTRUM_LOG_TRACE(target, message, ...) \
    KESTRUM_LOG_AT(::kestrum::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUM_LOG_DEBUG(target, message, ...) \
    KESTRUM_LOG_AT(::kestrum::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUM_LOG_INFO(target, message, ...) \
    KESTRUM_LOG_AT(::kestrum::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUM_LOG_WARN(target, message, ...) \
    KESTRUM_LOG_AT(::kestrum::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUM_LOG_ERROR(target, message, ...) \
    KESTRUM_LOG_AT(::kestrum::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)

// Parses a directive list. Returns nullopt when any directive is malformed.
struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
};
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// Sets the stdout filter. Returns false (and keeps the old filter) when the text does not parse.
bool set_filter(std::string_view directives);
// Sets the stdout filter from environment variable `var`, falling back to `fallback` when it
// is unset or does not parse. Returns the directives in force.
std::string init_from_env(const char* var, std::string_view fallback);
// The level the current filter gives a target.
Level filter_level(std::string_view target);

void flush();

// A recorded event, as the capture sink keeps it.
struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of field `key`, or nullptr.
    const std::string* field(std::string_view key) const;
};

// While alive, records every event emitted by any thread (all levels). For tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    // Events whose message equals `message`.
    std::vector<Event> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const { return with_message(message).size(); }
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrum::log
