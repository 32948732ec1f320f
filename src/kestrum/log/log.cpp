/*
 * Routes log events to two independent outputs: stdout, behind a per-target filter, and in-memory
 * captures that ignore the filter. One process-wide registry holds the directives, the captures
 * and the logger; a shared mutex guards the two lists, and two atomics summarise them so that the
 * enabled check can often answer without locking. Emitting snapshots the registry under a shared
 * lock, appends to the captures under their own mutexes, then formats the stdout line. A new
 * filter is parsed completely before it replaces the old one.
 */
#include "kestrum/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "kestrum/error/error.hpp"

namespace kestrum::log {

// Shared between the Capture, the registry and the snapshots taken while emitting, so an emit that
// overlaps the Capture's destruction still writes to live memory.
struct Capture::State {
    mutable std::mutex mu;
    std::vector<Event> events;
};

namespace {

struct Registry {
    std::shared_mutex mu;
    std::vector<Directive> directives{{"", Level::info}};
    std::vector<std::shared_ptr<Capture::State>> captures;
    // Lowest level among the directives. It must be recomputed whenever they change, or enabled()
    // would reject events that the new filter admits.
    std::atomic<int> min_level{static_cast<int>(Level::info)};
    std::atomic<int> capture_count{0};
    std::shared_ptr<spdlog::logger> logger;

    Registry() {
        auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        logger = std::make_shared<spdlog::logger>("kestrum", sink);
        // The pattern prints a literal Z, so the time has to be UTC; spdlog formats local time by
        // default.
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
        // The directives do the filtering, so the logger itself lets everything through; a higher
        // level here would drop events they admitted.
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::warn);
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: logging works during exit
    return *r;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    // Prefix match on module path boundaries: "kestrum::meta" does not select "kestrum::metadata".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// With "warn,kestrum::metadata=debug", target "kestrum::metadata::cas" gets debug and
// "kestrum::client" gets warn. A target that no directive matches gets off, which is above every
// real level and so silences it.
Level level_for(const std::vector<Directive>& ds, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : ds) {
        // On equal length the later directive wins: "info,debug" gives debug.
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    return best ? best->level : Level::off;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: break;
    }
    return spdlog::level::off;
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and would count as control characters.
    return std::any_of(v.begin(), v.end(), [](char c) {
        return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
    });
}

// Object keys may be up to 64 KiB long; an event carries at most the first 256 bytes of one.
// Every field named "key" or ending in "_key" holds an object key, so cutting here covers every
// place that logs one.
constexpr std::size_t kMaxLoggedKeyBytes = 256;

bool is_key_field(std::string_view name) { return name == "key" || name.ends_with("_key"); }

// The field's value as an event shows it (on standard output and to captures).
std::string_view shown_value(const Field& f) {
    // The result is a view into the field, so it is valid only while the field lives.
    std::string_view value = f.value;
    return is_key_field(f.key) ? value.substr(0, kMaxLoggedKeyBytes) : value;
}

template <class Fields>
void emit_impl(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    auto& r = registry();
    bool to_stdout;
    std::vector<std::shared_ptr<Capture::State>> captures;
    {
        std::shared_lock lock(r.mu);
        // The filter is judged again because enabled() also returns true when just a capture wants
        // the event. Level::off needs its own test, since it compares at or above every
        // directive's level.
        to_stdout = level != Level::off && level >= level_for(r.directives, target);
        // Copying the pointers lets the appends below run after the registry lock is released.
        captures = r.captures;
    }
    if (!captures.empty()) {
        Event ev{level, std::string(target), std::string(message), {}};
        ev.fields.reserve(fields.size());
        for (const auto& f : fields) ev.fields.push_back(Field{f.key, std::string(shown_value(f))});
        for (auto& c : captures) {
            std::lock_guard lock(c->mu);
            c->events.push_back(ev);
        }
    }
    if (!to_stdout) return;
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "{}: {}", target, message);
    for (const auto& f : fields) {
        const std::string_view value = shown_value(f);
        if (needs_quotes(value)) {
            fmt::format_to(std::back_inserter(buf), " {}={}", f.key, debug_quote(value));
        } else {
            fmt::format_to(std::back_inserter(buf), " {}={}", f.key, value);
        }
    }
    // The logger pointer is set once in the Registry constructor, so it is read here without the
    // lock.
    r.logger->log(to_spdlog(level), std::string_view(buf.data(), buf.size()));
}

// The caller holds the registry lock exclusively. Directives "warn,kestrum::metadata=debug" store
// 1 (debug): anything lower fails for every target.
void recompute_min(Registry& r) {
    int m = static_cast<int>(Level::off);
    for (const auto& d : r.directives) m = std::min(m, static_cast<int>(d.level));
    r.min_level.store(m, std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::off: return "off";
    }
    return "off";
}

// Ignores case and surrounding blanks, so " WARN " gives warn. No level lies above error, so
// "critical" maps to off and silences errors too.
std::optional<Level> parse_level(std::string_view text) {
    std::string t(trim(text));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "trace") return Level::trace;
    if (t == "debug") return Level::debug;
    if (t == "info") return Level::info;
    if (t == "warn" || t == "warning") return Level::warn;
    if (t == "error" || t == "err") return Level::error;
    if (t == "off" || t == "critical") return Level::off;
    return std::nullopt;
}

std::string field_text(const Error& e) { return e.message(); }

// With duplicate keys the first field wins. The pointer refers into this event, so an Event copied
// out of a Capture must outlive it.
const std::string* Event::field(std::string_view key) const {
    for (const auto& f : fields) {
        if (f.key == key) return &f.value;
    }
    return nullptr;
}

// "warn, kestrum::metadata=debug," yields {"", warn} and {"kestrum::metadata", debug}; the empty
// piece after the last comma is skipped. One malformed piece rejects the whole list.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // Level names are tried first, so a bare "info" is a level for every target and
                // not a target called info.
                auto lvl = parse_level(part);
                if (lvl) {
                    out.push_back({"", *lvl});
                } else {
                    // A bare target name enables everything for it.
                    if (part.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
                    out.push_back({std::string(part), Level::trace});
                }
            } else {
                auto target = trim(part.substr(0, eq));
                auto lvl = parse_level(part.substr(eq + 1));
                if (!lvl || target.empty()) return std::nullopt;
                out.push_back({std::string(target), *lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Blank text or bare commas count as a failure, so set_filter keeps the old filter.
    if (out.empty()) return std::nullopt;
    return out;
}

bool set_filter(std::string_view directives) {
    auto parsed = parse_directives(directives);
    if (!parsed) return false;
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.directives = std::move(*parsed);
    recompute_min(r);
    return true;
}

std::string init_from_env(const char* var, std::string_view fallback) {
    const char* v = std::getenv(var);
    // An unset, blank or malformed variable leads to the fallback; a failed set_filter has changed
    // nothing.
    if (v && set_filter(v)) return v;
    set_filter(fallback);
    return std::string(fallback);
}

Level filter_level(std::string_view target) {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    return level_for(r.directives, target);
}

bool enabled(Level level, std::string_view target) {
    auto& r = registry();
    // Captures take every level, so they are checked before the minimum.
    if (r.capture_count.load(std::memory_order_relaxed) > 0) return true;
    // Under the default info filter a debug event stops here (1 < 2) without taking the lock.
    if (static_cast<int>(level) < r.min_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(r.mu);
    return level >= level_for(r.directives, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit_impl(level, target, message, fields);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    emit_impl(level, target, message, fields);
}

void flush() { registry().logger->flush(); }

Capture::Capture() : state_(std::make_shared<State>()) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.captures.push_back(state_);
    // Changed under the same exclusive lock as the list, so the count matches its size whenever
    // the lock is free.
    r.capture_count.fetch_add(1);
}

Capture::~Capture() {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    // Compares pointers, so only this capture's entry goes.
    std::erase(r.captures, state_);
    r.capture_count.fetch_sub(1);
}

// Returns a copy, so the caller can inspect it while other threads keep logging.
std::vector<Event> Capture::events() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
}

std::vector<Event> Capture::with_message(std::string_view message) const {
    std::vector<Event> out;
    std::lock_guard lock(state_->mu);
    for (const auto& e : state_->events) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// An emit already past its snapshot may still append an event after this returns.
void Capture::clear() {
    std::lock_guard lock(state_->mu);
    state_->events.clear();
}

}  // namespace kestrum::log
