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
// through pcall, so that its error is that record's reply and the later records still run. A
// new key, the common case, costs one lookup before its writes; the version and the TTL go as
// the texts they are, since Redis would format a Lua number back into text.
const std::string_view COMMIT_BATCH_SCRIPT = R"lua(local function failed(r)
  return type(r) == 'table' and r.err ~= nil
end
local out = {}
for i = 1, #KEYS do
  local key = KEYS[i]
  local a = 3 * i - 2
  local verdict
  if redis.call('EXISTS', key) == 1 then
    local id = redis.pcall('HGET', key, 'object_id')
    if failed(id) then
      verdict = id
    elseif id then
      verdict = 'STALE:' .. id
    elseif redis.call('HGET', key, 'data') then
      verdict = 'STALE:0'
    end
  end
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
redis.call('DEL', KEYS[1])
return 'OK'
)lua";

const std::string_view PROBE_REMOVE_OBJECTS_SCRIPT = R"lua(local data = redis.call('HGET', KEYS[1], 'data')
if data then
  return {'FOUND', data}
end
local out = {'ABSENT'}
for i = 2, #KEYS do
  local id = redis.pcall('HGET', KEYS[i], 'object_id')
  if type(id) == 'table' and id.err then
    out[i] = id
  elseif not id then
    out[i] = 'MISSING'
  elseif ARGV[i - 1] ~= '-1' and id ~= ARGV[i - 1] then
    out[i] = 'STALE:' .. id
  else
    redis.call('DEL', KEYS[i])
    out[i] = 'OK'
  end
end
return out
)lua";

const std::string_view PROBE_REMOVE_BATCH_SCRIPT = R"lua(local out = {}
local k = 1
local a = 2
for p = 1, tonumber(ARGV[1]) do
  local n = tonumber(ARGV[a])
  local data = redis.call('HGET', KEYS[k], 'data')
  if data then
    out[p] = {'FOUND', data}
  else
    local r = {'ABSENT'}
    for i = 1, n do
      local expected = ARGV[a + i]
      local id = redis.pcall('HGET', KEYS[k + i], 'object_id')
      if type(id) == 'table' and id.err then
        r[i + 1] = id
      elseif not id then
        r[i + 1] = 'MISSING'
      elseif expected ~= '-1' and id ~= expected then
        r[i + 1] = 'STALE:' .. id
      else
        redis.call('DEL', KEYS[k + i])
        r[i + 1] = 'OK'
      end
    end
    out[p] = r
  end
  k = k + 1 + n
  a = a + 1 + n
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
