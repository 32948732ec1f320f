#pragma once
// The three compare-and-set scripts on the object record hash (fields "object_id",
// "version", "data" under obj_key), their replies and CommitOutcome.
//
// Every script takes one key, KEYS[1] = the record key, and replies "OK" when it made its
// change or "STALE:<stored object_id>" when it changed nothing ("STALE:0" where the record
// holds no object id); REMOVE also replies "MISSING" when the record has no object id.
// Object ids and TTLs travel as unsigned decimal text; the scripts compare ids as text.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/metadata/redis_script.hpp"

namespace kestrum::metadata {

// Insert if absent. ARGV: JSON text, object id, TTL in ms.
extern const std::string_view COMMIT_OBJECT_SCRIPT;
// COMMIT_OBJECT_SCRIPT for several records in turn, in one call: KEYS[i] is record i's key and
// ARGV[3i-2], ARGV[3i-1], ARGV[3i] its JSON text, object id and TTL in ms. Replies with one
// element per record, in order, each what COMMIT_OBJECT_SCRIPT replies for it; a record whose
// commands fail (a key holding another type) has its error reply there, as in a pipeline, and
// the others go on.
extern const std::string_view COMMIT_BATCH_SCRIPT;
// Records per call of COMMIT_BATCH_SCRIPT: a longer batch goes as several calls in one pipeline,
// so that no call holds Redis for long.
inline constexpr std::size_t kCommitsPerScriptCall = 64;
// Overwrite if the stored object id equals ARGV[2]. ARGV: JSON text, expected id, TTL in ms.
extern const std::string_view UPDATE_OBJECT_SCRIPT;
// Delete if the stored object id equals ARGV[1], or whatever it is when ARGV[1] is "-1", and,
// when ARGV[2] is given, the stored JSON text holds it as it stands (no pattern): the whole
// record a node inserted, or the text of its location member ("location":{...}) as the record
// writer writes it. A record rewritten for the same object, moved elsewhere (demoted), stays:
// the reply is then "STALE:<that id>".
extern const std::string_view REMOVE_OBJECT_SCRIPT;
// The record of KEYS[1] and, only when it has none, the removal of each later key as
// REMOVE_OBJECT_SCRIPT removes it (ARGV[i] the expected id of KEYS[i + 1]). Replies
// {"FOUND", data} with nothing removed; "OK" when the key has no record and every removal
// applied; else {"ABSENT", reply of each removal in order}. A removal that fails has its error
// reply there, as in a pipeline, and the others go on.
extern const std::string_view PROBE_REMOVE_OBJECTS_SCRIPT;
// PROBE_REMOVE_OBJECTS_SCRIPT for several probes in turn, in one call: ARGV[1] is the number of
// probes, then for each probe the number of its records followed by their expected ids; KEYS
// are, for each probe, the probed key then its records' keys. Replies "OK" when every probe
// replies "OK", else one element per probe, in order, each what PROBE_REMOVE_OBJECTS_SCRIPT
// replies for that probe.
extern const std::string_view PROBE_REMOVE_BATCH_SCRIPT;

// The scripts with their SHA-1 digests (computed once).
const RedisScript& commit_object_script();
const RedisScript& commit_batch_script();
const RedisScript& update_object_script();
const RedisScript& remove_object_script();
const RedisScript& probe_remove_objects_script();
const RedisScript& probe_remove_batch_script();

// Whether a Redis write that failed after it was sent may still have been applied: its answer
// never came (a lost connection, the store's own time limit) or a deadline cut it off. Whoever
// wrote bytes that such a record may name keeps them: a reader may be sent to them.
inline bool may_have_applied(const Error& e) { return e.is_outcome_unknown() || e.is_timeout(); }

// The result of one compare-and-set: the script made its change (Applied), or it changed
// nothing (Stale) and the record holds `current_object_id` now (0 when it holds none). A
// stale outcome is no error: the caller decides what the lost race means.
struct CommitOutcome {
    enum Kind { Applied, Stale };

    Kind kind = Applied;
    std::uint64_t current_object_id = 0;  // Stale only

    static CommitOutcome applied() { return {Applied, 0}; }
    static CommitOutcome stale(std::uint64_t current_object_id) { return {Stale, current_object_id}; }
    bool is_applied() const { return kind == Applied; }
    bool is_stale() const { return kind == Stale; }

    // "Applied" or "Stale(42)".
    std::string debug() const;
    bool operator==(const CommitOutcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const CommitOutcome& o) { return os << o.debug(); }

// Reads a script reply: "OK" gives Applied; "STALE:" followed by an unsigned 64-bit decimal
// (one leading "+" and leading zeros allowed) gives Stale. Throws kestrum::Error
// "unexpected Redis CAS stale object id: {quoted id text}" (caused by the integer-parsing
// failure) for a bad number after "STALE:", "unexpected Redis CAS reply: {reply}" for
// anything else ("MISSING" included).
CommitOutcome parse_cas_reply(std::string_view reply);

}  // namespace kestrum::metadata

template <>
struct fmt::formatter<kestrum::metadata::CommitOutcome> : fmt::formatter<std::string_view> {
    auto format(const kestrum::metadata::CommitOutcome& o, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(o.debug(), ctx);
    }
};
