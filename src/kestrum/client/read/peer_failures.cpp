/*
 * Decides what a failed read from a peer costs. If the holder answered that it lacks the object,
 * only that record is dropped; otherwise the holder is warned about and marked until a wall-clock
 * time, and perhaps its cached registration goes too. Readers ask for the mark before using a
 * holder and clear it after a success. Marks and registrations belong to the client and sit behind
 * awaited locks, while the table that paces warnings is shared by the process behind a plain
 * mutex, held only in code that cannot suspend.
 */
#include "kestrum/client/read/peer_failures.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

// Past this many remembered holders, the ones whose last warning is older than the interval
// are forgotten first (their next failure warns again, as it would anyway).
constexpr std::size_t kRememberedHolders = 1024;

// When each holder's failure was last warned about, by (client id, holder): process-wide, so
// that every client of the process (the module's stores) shares one small table.
struct HolderWarnings {
    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> last_ms;
};

HolderWarnings& holder_warnings() {
    // Never deleted, so a warning raised while other statics are being destroyed still finds a
    // live table.
    static auto* warnings = new HolderWarnings();  // lives until the process exits
    return *warnings;
}

// Whether a warning about `holder` is due now (and, if so, notes it).
bool holder_warning_due(const std::string& client_id, const std::string& holder, std::uint64_t now) {
    auto& w = holder_warnings();
    std::string key;
    key.reserve(client_id.size() + 1 + holder.size());
    // The zero byte keeps the pairs ("ab", "c") and ("a", "bc") from joining into the same key.
    key.append(client_id).push_back('\0');
    key.append(holder);
    std::lock_guard lock(w.mu);
    auto it = w.last_ms.find(key);
    if (it != w.last_ms.end()) {
        // The first test also keeps the unsigned subtraction from wrapping. With a last warning at
        // 50000, a failure at 59999 stays quiet and one at 60000 is due; a clock that stepped back
        // below 50000 makes it due as well.
        if (now >= it->second && now - it->second < kHolderWarningIntervalMs) return false;
        it->second = now;
        return true;
    }
    if (w.last_ms.size() >= kRememberedHolders) {
        std::erase_if(w.last_ms, [now](const auto& entry) {
            return now < entry.second || now - entry.second >= kHolderWarningIntervalMs;
        });
        // Reached when every entry is still within its interval. Emptying the table keeps it
        // bounded, at the price that some holders warn again early.
        if (w.last_ms.size() >= kRememberedHolders) w.last_ms.clear();
    }
    w.last_ms.emplace(std::move(key), now);
    return true;
}

}  // namespace

void warn_holder_failure(const KestrumClient& client, const std::string& holder, const Error& reason) {
    // The check also records the warning, so it must run just once per failure.
    if (holder_warning_due(client.client_id(), holder, client.clock()->wall_ms())) {
        KESTRUM_LOG_WARN(kTarget, "cannot read from holder; its objects are misses until it answers again",
                         log::field("client_id", client.client_id()), log::field("holder", holder),
                         log::field("err", reason));
    } else {
        KESTRUM_LOG_DEBUG(kTarget, "cannot read from holder", log::field("client_id", client.client_id()),
                          log::field("holder", holder), log::field("err", reason));
    }
}

runtime::Task<void> note_peer_failure(ClientPtr client, std::string holder) {
    const auto now = client->clock()->wall_ms();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Compared before adding, because a wrapped sum would be a small time that looks already past.
    // A failure at 10000 gives 12000.
    const auto until = now > kMax - kPeerFailureBackoffMs ? kMax : now + kPeerFailureBackoffMs;
    auto& marks = *client->peer_failures();
    auto guard = co_await marks.mu.lock();
    marks.value.insert_or_assign(std::move(holder), until);
}

runtime::Task<void> clear_peer_failure(ClientPtr client, std::string holder) {
    auto& marks = *client->peer_failures();
    auto guard = co_await marks.mu.lock();
    marks.value.erase(holder);
}

runtime::Task<bool> peer_marked_failed(ClientPtr client, std::string holder) {
    const auto now = client->clock()->wall_ms();
    auto& marks = *client->peer_failures();
    auto guard = co_await marks.mu.lock();
    auto it = marks.value.find(holder);
    if (it == marks.value.end()) co_return false;
    // The end time itself is outside the mark: with 12000 stored, 11999 is refused, while 12000
    // removes the mark and lets the read go ahead.
    if (it->second > now) co_return true;
    marks.value.erase(it);
    co_return false;
}

runtime::Task<void> forget_peer(ClientPtr client, std::string holder) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    cache.value.peers.remove(holder);
}

namespace {

runtime::Task<void> drop_record_not_held(ClientPtr client, std::string key, model::ObjectMetadata record) {
    // The local cache is handled first, so it is done even when the removal from the metadata
    // store fails.
    auto uncache = remove_cached_object_if_current(client, key, record.object_id);
    co_await std::move(uncache);
    const auto object_id = record.object_id;
    // result_of turns a failure into a value: it is logged at debug and does not replace the read
    // error that the caller is about to report.
    auto remove = result_of(client->metadata()->remove_object_at(key, object_id, std::move(record.location)));
    auto removed = co_await std::move(remove);
    if (!removed) {
        KESTRUM_LOG_DEBUG(kTarget, "failed to remove a record its holder does not hold",
                          log::field("client_id", client->client_id()), log::field("key", key),
                          log::field("object_id", object_id), log::field("err", removed.error()));
        co_return;
    }
    if (removed->is_applied()) {
        KESTRUM_LOG_DEBUG(kTarget, "removed a record its holder does not hold",
                          log::field("client_id", client->client_id()), log::field("key", key),
                          log::field("object_id", object_id));
    }
}

}  // namespace

runtime::Task<void> note_failed_read(ClientPtr client, std::string key, model::ObjectMetadata record,
                                     std::string holder, bool forget_holder, Error error) {
    if (transport::is_object_not_held(error)) {
        auto drop = drop_record_not_held(std::move(client), std::move(key), std::move(record));
        co_await std::move(drop);
        co_return;
    }
    warn_holder_failure(*client, holder, error);
    // Client and holder are copied here because forget_peer may still need them; the moves further
    // down are their last uses.
    auto mark = note_peer_failure(client, holder);
    co_await std::move(mark);
    if (forget_holder) {
        auto forget = forget_peer(std::move(client), std::move(holder));
        co_await std::move(forget);
    }
}

}  // namespace kestrum::client
