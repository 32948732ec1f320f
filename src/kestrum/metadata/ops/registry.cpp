// Client registry, heartbeat, segments and the cache-node index.

#include "kestrum/metadata/ops/registry.hpp"

#include <algorithm>
#include <limits>

#include "kestrum/log/log.hpp"
#include "kestrum/metadata/ops/attempts.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::metadata {

namespace {

// Keeps client registrations, their liveness markers, transport metadata, segment records and a
// sorted-set index of cache nodes in Redis. A heartbeat writes a client's keys and its index entry
// in one transaction; the two read paths fetch marker, record and remaining TTL, and pass them to
// the same liveness test, so they agree on who is alive. The index only proposes candidates: a
// listing checks each one against its stored record. Public methods hand a copy of the store and
// their arguments to a coroutine, whose frame owns them while it is suspended.
constexpr std::string_view kTarget = "kestrum::metadata";

RedisCommand cmd(std::vector<std::string> args) { return RedisCommand(std::move(args)); }

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Compares against max - b because that subtraction cannot wrap, while a + b could. 30000 + 300000
// gives 330000; a sum past the 64-bit maximum stays at the maximum instead of wrapping to a short
// TTL.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// get_client's one exchange: MGET marker record transport-md, then PTTL record.
struct ClientReads {
    // In the key order of the MGET. An absent key leaves an empty optional in its place, so
    // positions do not shift.
    std::vector<std::optional<std::string>> values;
    std::int64_t record_pttl = 0;
};

runtime::Task<ClientReads> client_reads_attempt(RedisConnection c, RedisRequest request, runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    // Both replies are checked before either is read, so an error in one fails the whole attempt
    // and no half-filled result gets out.
    for (const auto& r : replies) r.throw_if_error();
    ClientReads out;
    out.values = replies.at(0).as_optional_string_list();
    out.record_pttl = replies.at(1).as_integer();
    co_return out;
}

}  // namespace

// Used on both sides of the index: a heartbeat adds or removes the client by it, and a listing
// filters by it again.
bool is_cache_node(const model::ClientMetadata& record) {
    return record.accepts_remote_writes && record.remote_rpc_addr.has_value();
}

bool client_metadata_is_live_at(const model::ClientMetadata& record, bool marker_present, std::int64_t pttl,
                                std::uint64_t now_ms) {
    if (marker_present) return true;
    // A heartbeat gives the record 300000 ms more than the marker, so just after the marker lapses
    // the record still has about that long left and the client counts as dead here. Only a record
    // close to its own expiry gets to the age test: a PTTL of 9000 does, 200000 does not, and -2
    // becomes 2^64 - 2 and does not.
    if (static_cast<std::uint64_t>(pttl) > kLiveRecordTtlBoundMs) return false;
    // A last_seen_ms ahead of this clock gives age 0; the bare unsigned subtraction would wrap to
    // a huge age and call the client dead.
    auto age = now_ms > record.last_seen_ms ? now_ms - record.last_seen_ms : 0;
    return age <= kLiveLastSeenAgeBoundMs;
}

bool client_metadata_is_live(const model::ClientMetadata& record, bool marker_present, std::int64_t pttl) {
    return client_metadata_is_live_at(record, marker_present, pttl, now_ms());
}

namespace {
// PSETEX replaces value and expiry together, so putting a segment again renews it. Redis refuses
// an expiry of 0, so ttl_ms must be positive.
runtime::Task<void> put_segment_op(RedisMetadataStore self, model::SegmentMetadata segment, std::uint64_t ttl_ms) {
    auto c = cmd({"PSETEX", self.segment_key(segment.segment_id), unsigned_decimal(ttl_ms), model::to_json(segment)});
    co_await self.run_command("put_segment", std::move(c));
}
}  // namespace

runtime::Task<void> RedisMetadataStore::put_segment(model::SegmentMetadata segment, std::uint64_t ttl_ms) const {
    return put_segment_op(*this, std::move(segment), std::move(ttl_ms));
}

namespace {
// Deleting an absent key is no error in Redis, so removing a segment twice is harmless.
runtime::Task<void> remove_segment_op(RedisMetadataStore self, model::SegmentId segment_id) {
    auto del = cmd({"DEL", self.segment_key(segment_id)});
    co_await self.run_command("remove_segment", std::move(del));
}
}  // namespace

runtime::Task<void> RedisMetadataStore::remove_segment(model::SegmentId segment_id) const {
    return remove_segment_op(*this, std::move(segment_id));
}

namespace {
// Returns whether the liveness marker still existed just before this heartbeat renewed it. That
// answer is read from the first reply, so EXISTS must stay the first command.
runtime::Task<bool> heartbeat_client_op(RedisMetadataStore self, model::ClientMetadata client, std::optional<std::vector<std::uint8_t>> transport_md, std::uint64_t live_ttl_ms) {
    auto record_key = self.client_key(client.client_id);
    auto live_key = self.client_live_key(client.client_id);
    auto md_key = self.client_nixl_md_key(client.client_id);
    auto index_key = self.cache_node_index_key();
    // Read once: a repeated attempt prunes with the same cutoff.
    auto now = now_ms();
    // With now at 1000000 and a live TTL of 30000 the cutoff is 970000. A TTL longer than the
    // clock value gives 0 rather than wrapping.
    auto cutoff = now > live_ttl_ms ? now - live_ttl_ms : 0;
    auto record_ttl = unsigned_decimal(saturating_add(live_ttl_ms, kClientRecordExtraTtlMs));

    std::vector<RedisCommand> cmds;
    // Each if/else below adds exactly one command, so there are six on every path.
    cmds.reserve(6);
    // Read inside the transaction, before the marker is renewed: whether it had lapsed. Readers
    // judge a client without a marker dead and delete the records of its objects, so the
    // caller must then put them back. Costs no extra round trip.
    cmds.push_back(cmd({"EXISTS", live_key}));
    cmds.push_back(cmd({"PSETEX", record_key, record_ttl, model::to_json(client)}));
    // The value is a placeholder: readers look only at whether the key exists.
    cmds.push_back(cmd({"PSETEX", live_key, unsigned_decimal(live_ttl_ms), "1"}));
    // Without transport metadata the old key is deleted, or get_client would pair the new record
    // with stale bytes.
    if (transport_md) cmds.push_back(cmd({"PSETEX", md_key, record_ttl, bytes_text(*transport_md)}));
    else cmds.push_back(cmd({"DEL", md_key}));
    if (is_cache_node(client)) cmds.push_back(cmd({"ZADD", index_key, signed_decimal(client.last_seen_ms), client.client_id}));
    else cmds.push_back(cmd({"ZREM", index_key, client.client_id}));
    // Members of a sorted set have no expiry of their own, so each heartbeat clears out stale
    // entries of all clients. The range is inclusive, and it runs after the ZADD: a client whose
    // own last_seen_ms is at or below the cutoff is dropped again.
    cmds.push_back(cmd({"ZREMRANGEBYSCORE", index_key, "0", signed_decimal(cutoff)}));
    auto replies = co_await self.run_transaction("heartbeat_client", std::move(cmds));
    // Anything but the count 1 counts as lapsed: a needless restore costs less than a missed one.
    co_return !replies.empty() && replies.front().type() == RedisValue::Type::Integer &&
        replies.front().int_value() == 1;
}
}  // namespace

runtime::Task<bool> RedisMetadataStore::heartbeat_client(model::ClientMetadata client,
                                                         std::optional<std::vector<std::uint8_t>> transport_md,
                                                         std::uint64_t live_ttl_ms) const {
    return heartbeat_client_op(*this, std::move(client), std::move(transport_md), std::move(live_ttl_ms));
}

namespace {
// One transaction, so no other client of Redis sees the record gone while the index still names
// it.
runtime::Task<void> remove_client_op(RedisMetadataStore self, std::string client_id) {
    std::vector<RedisCommand> cmds;
    cmds.push_back(cmd({"DEL", self.client_key(client_id), self.client_live_key(client_id), self.client_nixl_md_key(client_id)}));
    cmds.push_back(cmd({"ZREM", self.cache_node_index_key(), client_id}));
    co_await self.run_transaction("remove_client", std::move(cmds));
}
}  // namespace

runtime::Task<void> RedisMetadataStore::remove_client(std::string client_id) const {
    return remove_client_op(*this, std::move(client_id));
}

namespace {
// Empty when the record is missing or judged not live; throws when the record does not parse,
// where list_cache_node_clients skips it.
runtime::Task<std::optional<std::pair<model::ClientMetadata, std::optional<std::vector<std::uint8_t>>>>> get_client_op(RedisMetadataStore self, std::string client_id) {
    auto record_key = self.client_key(client_id);
    std::vector<RedisCommand> cmds;
    cmds.push_back(cmd({"MGET", self.client_live_key(client_id), record_key, self.client_nixl_md_key(client_id)}));
    cmds.push_back(cmd({"PTTL", record_key}));
    // The lambda passes on a copy of the encoded request, so the captured one stays whole for a
    // further attempt.
    auto attempt = [request = RedisRequest(cmds)](RedisConnection c, runtime::Deadline d) {
        return client_reads_attempt(std::move(c), request, d);
    };
    auto reads = co_await self.run("get_client", std::move(attempt));

    using Found = std::pair<model::ClientMetadata, std::optional<std::vector<std::uint8_t>>>;
    const auto& v = reads.values;
    bool marker = !v.empty() && v[0].has_value();
    // A marker without a record is not enough: there would be nothing to return.
    if (v.size() < 2 || !v[1]) co_return std::optional<Found>{};
    auto record = model::deserialize<model::ClientMetadata>(*v[1]);
    if (!record.ok()) throw record.error();
    // PTTL runs after the MGET, so a record can expire in between. It then reads -2, and without a
    // marker the client counts as not live.
    if (!client_metadata_is_live(*record, marker, reads.record_pttl)) co_return std::optional<Found>{};
    std::optional<std::vector<std::uint8_t>> md;
    if (v.size() > 2 && v[2]) md = text_bytes(*v[2]);
    co_return Found{std::move(record).value(), std::move(md)};
}
}  // namespace

runtime::Task<std::optional<std::pair<model::ClientMetadata, std::optional<std::vector<std::uint8_t>>>>> RedisMetadataStore::get_client(std::string client_id) const {
    return get_client_op(*this, std::move(client_id));
}

namespace {
// Three exchanges in turn: index, then markers and records, then TTLs. They are no snapshot, so a
// client may change or expire between them. Results keep the index order, lowest score first.
runtime::Task<std::vector<model::ClientMetadata>> list_cache_node_clients_op(RedisMetadataStore self) {
    std::vector<model::ClientMetadata> out;
    auto range = cmd({"ZRANGE", self.cache_node_index_key(), "0", "-1"});
    auto index_attempt = [request = RedisRequest(range)](RedisConnection c, runtime::Deadline d) {
        return ops::string_list_command(std::move(c), request, d);
    };
    auto members = co_await self.run("list_cache_node_clients_index", std::move(index_attempt));
    // Redis rejects an MGET without keys, so an empty index must end here.
    if (members.empty()) co_return out;

    // The command name takes the first slot, hence the + 1 in the reserves. Keys follow in member
    // order, so reply i of each list belongs to the same client.
    std::vector<std::string> markers{"MGET"};
    std::vector<std::string> records{"MGET"};
    std::vector<RedisCommand> pttls;
    markers.reserve(members.size() + 1);
    records.reserve(members.size() + 1);
    pttls.reserve(members.size());
    for (const auto& id : members) {
        markers.push_back(self.client_live_key(id));
        records.push_back(self.client_key(id));
        pttls.push_back(cmd({"PTTL", records.back()}));
    }
    std::vector<RedisCommand> mgets;
    mgets.push_back(cmd(std::move(markers)));
    mgets.push_back(cmd(std::move(records)));
    auto mget_attempt = [request = RedisRequest(mgets)](RedisConnection c, runtime::Deadline d) {
        return ops::pipeline_as(std::move(c), request, d, &RedisValue::as_optional_string_list);
    };
    auto lists = co_await self.run("list_cache_node_clients_mget", std::move(mget_attempt));
    auto pttl_attempt = [request = RedisRequest(pttls)](RedisConnection c, runtime::Deadline d) {
        return ops::pipeline_as(std::move(c), request, d, &RedisValue::as_integer);
    };
    auto ttls = co_await self.run("list_cache_node_clients_mget", std::move(pttl_attempt));

    const auto& marker_values = lists.at(0);
    const auto& record_values = lists.at(1);
    // Bounds the loop by the shortest list, so a short reply cannot cause a read past its end.
    auto n = std::min({marker_values.size(), record_values.size(), ttls.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // The index entry outlived its record; it is passed over here and left for a heartbeat or
        // remove_client to delete.
        if (!record_values[i]) continue;
        auto record = model::deserialize<model::ClientMetadata>(*record_values[i]);
        if (!record.ok()) {
            KESTRUM_LOG_DEBUG(kTarget, "skipping unparseable client metadata in list_cache_node_clients",
                              log::field("err", record.error()));
            continue;
        }
        if (!client_metadata_is_live(*record, marker_values[i].has_value(), ttls[i])) continue;
        // The record may have been rewritten since the index was read, so membership alone does
        // not prove the client is still a cache node.
        if (!is_cache_node(*record)) continue;
        out.push_back(std::move(record).value());
    }
    co_return out;
}
}  // namespace

runtime::Task<std::vector<model::ClientMetadata>> RedisMetadataStore::list_cache_node_clients() const {
    return list_cache_node_clients_op(*this);
}

}  // namespace kestrum::metadata
