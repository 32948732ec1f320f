// The JSON writer of the records: compact, members in declaration order.

#include <charconv>

#include "kestrum/model/json.hpp"

namespace kestrum::model {

namespace {

// Appends the text between quotes, escaping what JSON does not allow raw inside a string: the
// quote, the backslash and control bytes below 0x20. Bytes from 0x80 up are copied as they come,
// so the output is valid UTF-8 only when the input is.
void put_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Where plain char is signed, a byte such as 0xC3 would be negative, pass the test below
        // 0x20 and be escaped as a control byte; the cast prevents that.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void put_u64(std::string& out, std::uint64_t v) {
    // The largest u64, 18446744073709551615, has 20 digits, so to_chars cannot run out of room and
    // its error code needs no check. It writes no terminator, hence the append up to r.ptr.
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes `"name":` with the separating comma before every member but the first.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    // The closing brace is written when the writer leaves its scope, so the object is complete
    // only after the enclosing serialize returns.
    ~ObjectWriter() { out_.push_back('}'); }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Returns the buffer just after the colon; the caller must append exactly one value before
    // asking for the next member. The name is not escaped, so it must hold no quotes, backslashes
    // or control bytes.
    std::string& member(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_ += "\":";
        return out_;
    }
    void u64(std::string_view name, std::uint64_t v) { put_u64(member(name), v); }
    void str(std::string_view name, std::string_view v) { put_string(member(name), v); }
    void boolean(std::string_view name, bool v) { member(name) += v ? "true" : "false"; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

void serialize(Tier v, std::string& out) { put_string(out, to_string(v)); }
void serialize(ObjectState v, std::string& out) { put_string(out, to_string(v)); }
void serialize(SegmentState v, std::string& out) { put_string(out, to_string(v)); }

void serialize(const SegmentId& v, std::string& out) {
    ObjectWriter w(out);
    w.str("client_id", v.client_id);
    w.u64("segment_index", v.segment_index);
}

void serialize(const SliceLayout& v, std::string& out) {
    ObjectWriter w(out);
    w.u64("slice_size", v.slice_size);
    w.u64("slice_count", v.slice_count);
    w.u64("tail_size", v.tail_size);
}

void serialize(const ObjectLocation& v, std::string& out) {
    ObjectWriter w(out);
    w.str("holder", v.holder);
    // The nested call opens its own writer on the same buffer and closes it before returning, so
    // the inner brace lands ahead of the next comma:
    // "segment_id":{"client_id":"node-a","segment_index":0},"tier":...
    serialize(v.segment_id, w.member("segment_id"));
    serialize(v.tier, w.member("tier"));
    w.u64("offset", v.offset);
    w.u64("size", v.size);
    if (v.storage_ref) {
        w.str("storage_ref", *v.storage_ref);
    } else {
        // A missing path is written as an explicit null, unlike the optional members of
        // ClientMetadata, which are left out.
        w.member("storage_ref") += "null";
    }
}

void serialize(const ObjectMetadata& v, std::string& out) {
    ObjectWriter w(out);
    w.u64("object_id", v.object_id);
    w.str("key", v.key);
    w.u64("size", v.size);
    serialize(v.layout, w.member("layout"));
    serialize(v.state, w.member("state"));
    w.str("creator_client", v.creator_client);
    serialize(v.location, w.member("location"));
    w.u64("created_at_ms", v.created_at_ms);
    w.u64("expire_at_ms", v.expire_at_ms);
    w.u64("version", v.version);
    // An empty fingerprint leaves no member at all. Otherwise its bytes go out as an array of
    // decimal numbers, so 0x01 0xff becomes [1,255].
    if (!v.fingerprint.empty()) {
        std::string& o = w.member("fingerprint");
        o.push_back('[');
        for (std::size_t i = 0; i < v.fingerprint.size(); ++i) {
            if (i != 0) o.push_back(',');
            put_u64(o, v.fingerprint[i]);
        }
        o.push_back(']');
    }
}

void serialize(const ClientMetadata& v, std::string& out) {
    ObjectWriter w(out);
    w.str("client_id", v.client_id);
    w.str("hostname", v.hostname);
    w.str("data_plane_addr", v.data_plane_addr);
    w.u64("free_dram", v.free_dram);
    w.u64("last_seen_ms", v.last_seen_ms);
    // Skipping an absent optional leaves no stray comma, since the separator is written by the
    // next member that does appear.
    if (v.arena_ptr) w.u64("arena_ptr", *v.arena_ptr);
    w.boolean("accepts_remote_writes", v.accepts_remote_writes);
    if (v.remote_rpc_addr) w.str("remote_rpc_addr", *v.remote_rpc_addr);
    w.u64("total_dram", v.total_dram);
}

void serialize(const SegmentMetadata& v, std::string& out) {
    ObjectWriter w(out);
    serialize(v.segment_id, w.member("segment_id"));
    w.str("client_id", v.client_id);
    serialize(v.tier, w.member("tier"));
    w.u64("capacity", v.capacity);
    w.u64("used", v.used);
    serialize(v.state, w.member("state"));
    w.u64("last_heartbeat_ms", v.last_heartbeat_ms);
}

}  // namespace kestrum::model
