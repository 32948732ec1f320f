#include "kestrum/metadata/cas.hpp"

#include <limits>
#include <optional>

#include "kestrum/error/error.hpp"

namespace kestrum::metadata {

// HGET answers false for a missing field. tonumber() of the TTL is exact because callers
// never send more than kMaxScriptTtlMs (redis_numbers.hpp).
const std::string_view COMMIT_OBJECT_SCRIPT = R"lua(local id = redis.call('HGET', KEYS[1], 'object_id')
if id then
  return 'STALE:' .. id
end
if redis.call('HGET', KEYS[1], 'data') then
  return 'STALE:0'
end
redis.call('HSET', KEYS[1], 'object_id', ARGV[2], 'version', 1, 'data', ARGV[1])
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[3]))
return 'OK'
)lua";

// Every command that may fail for one record (a key of another type, a write refused) goes
// through pcall, so that its error is that record's reply and the later records still run. One
// EXISTS over every key answers the common case (all new) with one command: when none exists
// at the start, a key is looked up again only when an earlier record of this call has the
// same key, since this call may have written it. Any key present sends every record through
// its own lookup. The version and the TTL go as the texts they are, since Redis would format
// a Lua number back into text.
const std::string_view COMMIT_BATCH_SCRIPT = R"lua(local function failed(r)
  return type(r) == 'table' and r.err ~= nil
end
local present = #KEYS > 0 and redis.call('EXISTS', unpack(KEYS)) > 0
local seen = {}
local out = {}
for i = 1, #KEYS do
  local key = KEYS[i]
  local a = 3 * i - 2
  local verdict
  if (present or seen[key]) and redis.call('EXISTS', key) == 1 then
    local id = redis.pcall('HGET', key, 'object_id')
    if failed(id) then
      verdict = id
    elseif id then
      verdict = 'STALE:' .. id
    elseif redis.call('HGET', key, 'data') then
      verdict = 'STALE:0'
    end
  end
  seen[key] = true
  if not verdict then
    verdict = redis.pcall('HSET', key, 'object_id', ARGV[a + 1], 'version', '1', 'data', ARGV[a])
    if not failed(verdict) then
      verdict = redis.pcall('PEXPIRE', key, ARGV[a + 2])
    end
    if not failed(verdict) then
      verdict = 'OK'
    end
  end
  out[i] = verdict
end
return out
)lua";

const std::string_view UPDATE_OBJECT_SCRIPT = R"lua(local id = redis.call('HGET', KEYS[1], 'object_id')
if not id then
  return 'STALE:0'
end
if id ~= ARGV[2] then
  return 'STALE:' .. id
end
redis.call('HSET', KEYS[1], 'object_id', ARGV[2], 'version', 1, 'data', ARGV[1])
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[3]))
return 'OK'
)lua";

const std::string_view REMOVE_OBJECT_SCRIPT = R"lua(local id = redis.call('HGET', KEYS[1], 'object_id')
if not id then
  return 'MISSING'
end
if ARGV[1] ~= '-1' and id ~= ARGV[1] then
  return 'STALE:' .. id
end
if ARGV[2] then
  local data = redis.call('HGET', KEYS[1], 'data')
  if not data or not string.find(data, ARGV[2], 1, true) then
    return 'STALE:' .. id
  end
end
redis.call('DEL', KEYS[1])
return 'OK'
)lua";

// The common outcome (no record, every removal applied) is answered with the one text 'OK'
// rather than a table per probe, which Redis would build and serialise for nothing.
const std::string_view PROBE_REMOVE_OBJECTS_SCRIPT = R"lua(local data = redis.call('HGET', KEYS[1], 'data')
if data then
  return {'FOUND', data}
end
local out
for i = 2, #KEYS do
  local id = redis.pcall('HGET', KEYS[i], 'object_id')
  local v
  if type(id) == 'table' and id.err then
    v = id
  elseif not id then
    v = 'MISSING'
  elseif ARGV[i - 1] ~= '-1' and id ~= ARGV[i - 1] then
    v = 'STALE:' .. id
  else
    redis.call('DEL', KEYS[i])
  end
  if v and not out then
    out = {'ABSENT'}
    for j = 2, i - 1 do out[j] = 'OK' end
  end
  if out then out[i] = v or 'OK' end
end
return out or 'OK'
)lua";

// The script only deletes, so a probed key that does not exist at the start never appears
// later: one EXISTS over the probed keys answers every probe when none of them exists (the
// common case, a cache taking new keys); otherwise each probe reads its key in turn. A probe
// with no record whose removals all applied answers 'OK', and a call whose probes all do
// answers 'OK' as a whole.
const std::string_view PROBE_REMOVE_BATCH_SCRIPT = R"lua(local count = tonumber(ARGV[1])
local probed = {}
local k = 1
local a = 2
for p = 1, count do
  local n = tonumber(ARGV[a])
  probed[p] = KEYS[k]
  k = k + 1 + n
  a = a + 1 + n
end
local present = count > 0 and redis.call('EXISTS', unpack(probed)) > 0
local out = {}
local plain = true
k = 1
a = 2
for p = 1, count do
  local n = tonumber(ARGV[a])
  local data = present and redis.call('HGET', KEYS[k], 'data')
  if data then
    out[p] = {'FOUND', data}
    plain = false
  else
    local r
    for i = 1, n do
      local expected = ARGV[a + i]
      local id = redis.pcall('HGET', KEYS[k + i], 'object_id')
      local v
      if type(id) == 'table' and id.err then
        v = id
      elseif not id then
        v = 'MISSING'
      elseif expected ~= '-1' and id ~= expected then
        v = 'STALE:' .. id
      else
        redis.call('DEL', KEYS[k + i])
      end
      if v and not r then
        r = {'ABSENT'}
        for j = 1, i - 1 do r[j + 1] = 'OK' end
      end
      if r then r[i + 1] = v or 'OK' end
    end
    if r then
      out[p] = r
      plain = false
    else
      out[p] = 'OK'
    end
  end
  k = k + 1 + n
  a = a + 1 + n
end
if plain then
  return 'OK'
end
return out
)lua";

const RedisScript& commit_object_script() {
    static const RedisScript script{std::string(COMMIT_OBJECT_SCRIPT)};
    return script;
}

const RedisScript& commit_batch_script() {
    static const RedisScript script{std::string(COMMIT_BATCH_SCRIPT)};
    return script;
}

const RedisScript& update_object_script() {
    static const RedisScript script{std::string(UPDATE_OBJECT_SCRIPT)};
    return script;
}

const RedisScript& remove_object_script() {
    static const RedisScript script{std::string(REMOVE_OBJECT_SCRIPT)};
    return script;
}

const RedisScript& probe_remove_objects_script() {
    static const RedisScript script{std::string(PROBE_REMOVE_OBJECTS_SCRIPT)};
    return script;
}

const RedisScript& probe_remove_batch_script() {
    static const RedisScript script{std::string(PROBE_REMOVE_BATCH_SCRIPT)};
    return script;
}

std::string CommitOutcome::debug() const {
    return kind == Applied ? std::string("Applied") : fmt::format("Stale({})", current_object_id);
}

namespace {

constexpr std::string_view kStalePrefix = "STALE:";

// An unsigned 64-bit decimal: one optional leading '+', then at least one digit, only
// digits. Returns the failure's text when it is not one.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::string("invalid digit found in string");
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    // Left to right, the first failure wins.
    for (char c : text) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::string("number too large to fit in target type");
        value = value * 10 + digit;
    }
    out = value;
    return std::nullopt;
}

}  // namespace

CommitOutcome parse_cas_reply(std::string_view reply) {
    if (reply == "OK") return CommitOutcome::applied();
    if (reply.size() >= kStalePrefix.size() && reply.substr(0, kStalePrefix.size()) == kStalePrefix) {
        auto id_text = reply.substr(kStalePrefix.size());
        std::uint64_t id = 0;
        if (auto failure = parse_u64(id_text, id)) {
            throw Error(std::move(*failure))
                .context(fmt::format("unexpected Redis CAS stale object id: {}", debug_quote(id_text)));
        }
        return CommitOutcome::stale(id);
    }
    throw Error(fmt::format("unexpected Redis CAS reply: {}", reply));
}

}  // namespace kestrum::metadata
