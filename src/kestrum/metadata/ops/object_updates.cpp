// Object removal, conditional update, restore and access statistics.

#include <algorithm>

#include "kestrum/metadata/keys.hpp"
#include "kestrum/metadata/ops/attempts.hpp"
#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/redis_script.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::metadata {

namespace {
runtime::Task<CommitOutcome> remove_object_op(RedisMetadataStore self, std::string key, std::optional<std::uint64_t> expected_object_id) {
    auto record_key = self.obj_key(key);
    // "-1" matches whatever object id the record holds; an expected id of 0 is "0".
    std::vector<std::string> args{expected_object_id ? unsigned_decimal(*expected_object_id) : std::string("-1")};
    auto reply = co_await ops::run_script_text(self, "remove_object", remove_object_script(), std::move(record_key),
                                               std::move(args));
    // The record has no object id, so nothing was deleted: nothing of the caller's is left.
    if (reply == "MISSING") co_return CommitOutcome::applied();
    co_return parse_cas_reply(reply);
}

runtime::Task<CommitOutcome> remove_object_at_op(RedisMetadataStore self, std::string key, std::uint64_t object_id,
                                                 model::ObjectLocation location) {
    auto record_key = self.obj_key(key);
    // The member's text exactly as the record writer puts it inside the record.
    std::vector<std::string> args{unsigned_decimal(object_id), "\"location\":" + model::to_json(location)};
    auto reply = co_await ops::run_script_text(self, "remove_object", remove_object_script(), std::move(record_key),
                                               std::move(args));
    if (reply == "MISSING") co_return CommitOutcome::applied();
    co_return parse_cas_reply(reply);
}
}  // namespace

namespace {
// The removal script by digest for every record; each reply kept as it came, so that an error
// reply fails only its own record.
runtime::Task<std::vector<RedisValue>> remove_replies_attempt(RedisConnection c, RedisRequest request,
                                                              runtime::Deadline deadline) {
    co_return co_await send_scripts(std::move(c), remove_object_script(), std::move(request), deadline);
}

// One removal's reply, as remove_objects reads it.
Result<CommitOutcome> removal_of(const RedisValue& reply) {
    try {
        reply.throw_if_error();
        const auto text = reply.as_string();
        return text == "MISSING" ? CommitOutcome::applied() : parse_cas_reply(text);
    } catch (const RedisError& e) {
        return to_error(e);
    } catch (const Error& e) {
        return e;
    }
}

// One removal of a pipeline: the key, the object id the record must name and, for a withdrawal,
// the JSON text it must hold.
struct RemovalCondition {
    std::string key;
    std::uint64_t expected_object_id = 0;
    std::optional<std::string> expected_data;
};

runtime::Task<std::vector<Result<CommitOutcome>>> remove_objects_op(RedisMetadataStore self,
                                                                    std::vector<RemovalCondition> records) {
    std::vector<Result<CommitOutcome>> out;
    if (records.empty()) co_return out;
    const auto& script = remove_object_script();
    RequestBuilder b;
    b.reserve(records.size(), 128);
    for (const auto& r : records) {
        const auto key = self.obj_key(r.key);
        const auto id = unsigned_decimal(r.expected_object_id);
        if (r.expected_data) {
            script.append_evalsha(b, {key}, {id, *r.expected_data});
        } else {
            script.append_evalsha(b, {key}, {id});
        }
    }
    auto attempt = [request = b.finish()](RedisConnection c, runtime::Deadline d) {
        return remove_replies_attempt(std::move(c), request, d);
    };
    auto replies = co_await self.run("remove_object", std::move(attempt));
    out.reserve(replies.size());
    for (const auto& reply : replies) out.push_back(removal_of(reply));
    co_return out;
}
}  // namespace

runtime::Task<std::vector<Result<CommitOutcome>>> RedisMetadataStore::remove_objects(
    std::vector<std::pair<std::string, std::uint64_t>> records) const {
    std::vector<RemovalCondition> conditions;
    conditions.reserve(records.size());
    for (auto& [key, object_id] : records) conditions.push_back({std::move(key), object_id, std::nullopt});
    return remove_objects_op(*this, std::move(conditions));
}

runtime::Task<std::vector<Result<CommitOutcome>>> RedisMetadataStore::withdraw_objects(
    std::vector<model::ObjectMetadata> records) const {
    std::vector<RemovalCondition> conditions;
    conditions.reserve(records.size());
    for (auto& m : records) {
        auto data = model::to_json(m);
        conditions.push_back({std::move(m.key), m.object_id, std::move(data)});
    }
    return remove_objects_op(*this, std::move(conditions));
}

namespace {
// A probe with no record whose `n` removals all applied, as the scripts answer it in short.
ProbedRemoval all_removed(std::size_t n) {
    ProbedRemoval out;
    out.removed.assign(n, CommitOutcome::applied());
    return out;
}

// The script's reply read: the record found, or one outcome per removal (n of them).
ProbedRemoval probed_removal_of(const RedisValue& reply, std::size_t n) {
    try {
        if (!reply.is_array()) {
            if (reply.as_string() != "OK") throw Error(fmt::format("unexpected Redis probe reply: {}", reply.debug()));
            return all_removed(n);
        }
        const auto& items = reply.as_array();
        const auto verdict = items.empty() ? std::string() : items.front().as_string();
        ProbedRemoval out;
        if (verdict == "FOUND" && items.size() == 2) {
            auto record = model::deserialize<model::ObjectMetadata>(items[1].as_string());
            if (!record.ok()) throw record.error();
            out.found = std::move(record).value();
            return out;
        }
        if (verdict != "ABSENT" || items.size() != n + 1) {
            throw Error(fmt::format("unexpected Redis probe reply: {}", reply.debug()));
        }
        out.removed.reserve(n);
        for (std::size_t i = 1; i < items.size(); ++i) out.removed.push_back(removal_of(items[i]));
        return out;
    } catch (const RedisError& e) {
        throw to_error(e);
    }
}

// Appends a probe's script keys (the probed key's record, then each victim's) and arguments
// (each victim's expected object id).
void append_probe_arguments(const RedisMetadataStore& self, const std::string& key,
                            const std::vector<std::pair<std::string, std::uint64_t>>& records,
                            std::vector<std::string>& keys, std::vector<std::string>& args) {
    keys.push_back(self.obj_key(key));
    for (const auto& [victim, expected_object_id] : records) {
        keys.push_back(self.obj_key(victim));
        args.push_back(unsigned_decimal(expected_object_id));
    }
}

// The probe script's keys and arguments for one probe.
std::pair<std::vector<std::string>, std::vector<std::string>> probe_remove_arguments(
    const RedisMetadataStore& self, const std::string& key,
    const std::vector<std::pair<std::string, std::uint64_t>>& records) {
    std::vector<std::string> keys;
    std::vector<std::string> args;
    keys.reserve(records.size() + 1);
    args.reserve(records.size());
    append_probe_arguments(self, key, records, keys, args);
    return {std::move(keys), std::move(args)};
}

// Probes per call of the batch script: a long batch goes as several calls in one pipeline, so
// that no call holds Redis for long.
constexpr std::size_t kProbesPerCall = 64;
// At most this many probes go first, in a call of their own sent apart from the rest (a
// quarter of the batch, at least one): Redis answers the calls it read together only once it
// has run them all, so the first answers come back early only when sent apart. The caller works
// on them (a put copies into the slots they free) while Redis runs the rest.
constexpr std::size_t kFirstCallProbes = 8;

// The end (one past its last probe) of each call of the batch script for `count` probes, the
// first of them the call sent apart when there are several probes.
std::vector<std::size_t> probe_call_ends(std::size_t count) {
    std::vector<std::size_t> ends;
    std::size_t end = count < 2 ? 0 : std::clamp<std::size_t>(count / 4, 1, kFirstCallProbes);
    if (end > 0) ends.push_back(end);
    while (end < count) {
        end = std::min(count, end + kProbesPerCall);
        ends.push_back(end);
    }
    return ends;
}

// The calls [first_call, last_call) of the batch probe script for `probes`, in order (each
// ending at `ends`), written straight into one request.
RedisRequest probe_batch_request(const RedisMetadataStore& self, const std::vector<ProbeRemoval>& probes,
                                 const std::vector<std::size_t>& ends, std::size_t first_call,
                                 std::size_t last_call) {
    const auto& script = probe_remove_batch_script();
    RequestBuilder b;
    b.reserve(last_call - first_call, 128 * std::min(probes.size(), kProbesPerCall));
    std::string record_key;
    for (auto call = first_call; call < last_call; ++call) {
        const auto begin = call == 0 ? 0 : ends[call - 1];
        const auto end = ends[call];
        std::size_t records = 0;
        for (auto p = begin; p < end; ++p) records += probes[p].records.size();
        script.begin_evalsha(b, (end - begin) + records, 1 + (end - begin) + records);
        for (auto p = begin; p < end; ++p) {
            assign_obj_key(record_key, self.key_namespace(), probes[p].key);
            b.arg(record_key);
            for (const auto& record : probes[p].records) {
                assign_obj_key(record_key, self.key_namespace(), record.first);
                b.arg(record_key);
            }
        }
        b.arg(unsigned_decimal(end - begin));
        for (auto p = begin; p < end; ++p) {
            b.arg(unsigned_decimal(probes[p].records.size()));
            for (const auto& record : probes[p].records) b.arg(unsigned_decimal(record.second));
        }
    }
    return b.finish();
}

// The batch's calls as the requests sent in turn: the first call apart, then the rest together.
std::vector<RedisRequest> probe_batch_stages(const RedisMetadataStore& self, const std::vector<ProbeRemoval>& probes,
                                             const std::vector<std::size_t>& ends) {
    std::vector<RedisRequest> stages;
    if (ends.empty()) return stages;
    stages.push_back(probe_batch_request(self, probes, ends, 0, 1));
    if (ends.size() > 1) stages.push_back(probe_batch_request(self, probes, ends, 1, ends.size()));
    return stages;
}

// The outcomes of probes [begin, end), read from their call's reply: "OK" answers every probe
// of the call, else one element per probe.
std::vector<ProbedRemoval> outcomes_of_call(const RedisValue& reply, const std::vector<ProbeRemoval>& probes,
                                            std::size_t begin, std::size_t end) {
    std::vector<ProbedRemoval> out;
    out.reserve(end - begin);
    try {
        if (!reply.is_array()) {
            if (reply.as_string() != "OK") throw Error(fmt::format("unexpected Redis probe reply: {}", reply.debug()));
            for (auto p = begin; p < end; ++p) out.push_back(all_removed(probes[p].records.size()));
            return out;
        }
        for (const auto& one : reply.as_array()) {
            if (begin + out.size() == end) break;
            out.push_back(probed_removal_of(one, probes[begin + out.size()].records.size()));
        }
    } catch (const RedisError& e) {
        throw to_error(e);
    }
    if (begin + out.size() != end) throw Error("redis probe_remove_objects: missing reply");
    return out;
}

// The replies of the batch probe script's calls, their requests sent in turn; an error reply
// throws.
runtime::Task<std::vector<RedisValue>> probe_batch_attempt(RedisConnection c, std::vector<RedisRequest> stages,
                                                           runtime::Deadline deadline) {
    std::vector<RedisValue> replies;
    for (auto& stage : stages) {
        auto sent = send_scripts(c, probe_remove_batch_script(), std::move(stage), deadline);
        for (auto& r : co_await std::move(sent)) {
            r.throw_if_error();
            replies.push_back(std::move(r));
        }
    }
    co_return replies;
}

runtime::Task<ProbedRemoval> probe_and_remove_objects_op(RedisMetadataStore self, std::string key,
                                                         std::vector<std::pair<std::string, std::uint64_t>> records) {
    auto [keys, args] = probe_remove_arguments(self, key, records);
    auto run = self.run_script("probe_remove_objects", probe_remove_objects_script(), std::move(keys),
                               std::move(args));
    co_return probed_removal_of(co_await std::move(run), records.size());
}
}  // namespace

std::optional<RanHere<ProbedRemoval>> RedisMetadataStore::probe_and_remove_objects_here(
    runtime::Runtime& runtime, std::string key, const std::vector<std::pair<std::string, std::uint64_t>>& records,
    runtime::Deadline stop_by) const {
    auto [keys, args] = probe_remove_arguments(*this, key, records);
    auto ran = run_script_here(runtime, "probe_remove_objects", probe_remove_objects_script(), std::move(keys),
                               std::move(args), stop_by);
    if (!ran) return std::nullopt;
    if (!ran->value) return RanHere<ProbedRemoval>{};
    return RanHere<ProbedRemoval>{probed_removal_of(*ran->value, records.size())};
}

std::optional<RanHere<std::vector<ProbedRemoval>>> RedisMetadataStore::probe_and_remove_batch_here(
    runtime::Runtime& runtime, const std::vector<ProbeRemoval>& probes, runtime::Deadline stop_by) const {
    std::vector<ProbedRemoval> out;
    out.reserve(probes.size());
    auto ran = probe_and_remove_batch_here(runtime, probes, stop_by, [&out](std::size_t, std::vector<ProbedRemoval> got) {
        for (auto& one : got) out.push_back(std::move(one));
    });
    if (!ran) return std::nullopt;
    if (!ran->value) return RanHere<std::vector<ProbedRemoval>>{};
    return RanHere<std::vector<ProbedRemoval>>{std::move(out)};
}

std::optional<RanHere<std::size_t>> RedisMetadataStore::probe_and_remove_batch_here(
    runtime::Runtime& runtime, const std::vector<ProbeRemoval>& probes, runtime::Deadline stop_by,
    const ProbesAnswered& answered) const {
    const auto ends = probe_call_ends(probes.size());
    const auto stages = probe_batch_stages(*this, probes, ends);
    const auto& script = probe_remove_batch_script();
    // The calls answered so far; the time spent in `answered`, which is the caller's, not Redis's.
    std::size_t calls_answered = 0;
    std::chrono::steady_clock::duration callers = {};
    auto answer = [&](std::size_t call, const RedisValue& reply) {
        // A second attempt after a failover answers every call again: each is answered once.
        if (call < calls_answered) return;
        reply.throw_if_error();
        const auto begin = call == 0 ? 0 : ends[call - 1];
        auto outcomes = outcomes_of_call(reply, probes, begin, ends[call]);
        const auto start = std::chrono::steady_clock::now();
        answered(begin, std::move(outcomes));
        callers += std::chrono::steady_clock::now() - start;
        calls_answered = call + 1;
    };
    auto attempt_here = [&](const RedisConnection& c, runtime::Deadline d) {
        send_scripts_blocking(c, script, stages, d, [&answer](std::size_t call, RedisValue reply) { answer(call, reply); });
        return std::vector<RedisValue>{};
    };
    auto attempt = [stages](RedisConnection c, runtime::Deadline d) {
        return probe_batch_attempt(std::move(c), stages, d);
    };
    auto ran = run_here(runtime, "probe_remove_objects", attempt_here, std::move(attempt), stop_by, &callers);
    if (!ran) return std::nullopt;
    if (!ran->value) return RanHere<std::size_t>{};
    for (std::size_t call = calls_answered; call < ran->value->size(); ++call) answer(call, (*ran->value)[call]);
    if (calls_answered != ends.size()) throw Error("redis probe_remove_objects: missing reply");
    return RanHere<std::size_t>{probes.size()};
}

runtime::Task<ProbedRemoval> RedisMetadataStore::probe_and_remove_objects(
    std::string key, std::vector<std::pair<std::string, std::uint64_t>> records) const {
    return probe_and_remove_objects_op(*this, std::move(key), std::move(records));
}

runtime::Task<CommitOutcome> RedisMetadataStore::remove_object(std::string key,
                                                               std::optional<std::uint64_t> expected_object_id) const {
    return remove_object_op(*this, std::move(key), std::move(expected_object_id));
}

runtime::Task<CommitOutcome> RedisMetadataStore::remove_object_at(std::string key, std::uint64_t object_id,
                                                                  model::ObjectLocation location) const {
    return remove_object_at_op(*this, std::move(key), object_id, std::move(location));
}

runtime::Task<CommitOutcome> RedisMetadataStore::update_object_if_current(model::ObjectMetadata metadata,
                                                                          std::uint64_t expected_object_id,
                                                                          std::uint64_t ttl_ms) const {
    return ops::write_record_by_script(*this, "update_object_if_current", update_object_script(), std::move(metadata),
                                       expected_object_id, ttl_ms);
}

runtime::Task<CommitOutcome> RedisMetadataStore::restore_object_if_missing(model::ObjectMetadata metadata,
                                                                           std::uint64_t ttl_ms) const {
    const auto object_id = metadata.object_id;
    return ops::write_record_by_script(*this, "restore_object_if_missing", commit_object_script(), std::move(metadata),
                                       object_id, ttl_ms);
}

namespace {
runtime::Task<void> record_shared_fs_access_op(RedisMetadataStore self, std::string key, std::uint64_t bytes_read, std::uint64_t now_ms) {
    auto stats_key = self.access_key(key);
    std::vector<RedisCommand> cmds;
    cmds.push_back(RedisCommand(std::vector<std::string>{"HINCRBY", stats_key, "read_count", "1"}));
    cmds.push_back(RedisCommand(std::vector<std::string>{"HINCRBY", stats_key, "bytes_read", signed_decimal(bytes_read)}));
    cmds.push_back(RedisCommand(std::vector<std::string>{"HSET", stats_key, "last_access_ms", signed_decimal(now_ms)}));
    co_await self.run_transaction("record_shared_fs_access", std::move(cmds));
}
}  // namespace

runtime::Task<void> RedisMetadataStore::record_shared_fs_access(std::string key, std::uint64_t bytes_read,
                                                                std::uint64_t now_ms) const {
    return record_shared_fs_access_op(*this, std::move(key), std::move(bytes_read), std::move(now_ms));
}

namespace {
runtime::Task<void> remove_object_access_op(RedisMetadataStore self, std::string key) {
    auto del = RedisCommand(std::vector<std::string>{"DEL", self.access_key(key)});
    co_await self.run_command("remove_object_access", std::move(del));
}
}  // namespace

runtime::Task<void> RedisMetadataStore::remove_object_access(std::string key) const {
    return remove_object_access_op(*this, std::move(key));
}

}  // namespace kestrum::metadata
