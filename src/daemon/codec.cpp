#include "daemon/codec.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/utf8.hpp"

namespace kestrum::daemon {

namespace {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view name_of(WireType t) {
    switch (t) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// Nesting allowed below a top-level message: each group being skipped and each embedded
// message takes one level.
constexpr int kRecursionLimit = 100;

// A decode failure on its way out: the fields being decoded are added while it unwinds, so
// `path` ends up innermost first.
struct WireFailure {
    std::string description;
    std::vector<std::string_view> path;
};

[[noreturn]] void fail(std::string description) { throw WireFailure{std::move(description), {}}; }

// Runs `decode_value` as the decoding of field `path` ("Message.field"): a failure inside it
// carries that prefix.
template <class F>
void in_field(std::string_view path, F&& decode_value) {
    try {
        decode_value();
    } catch (WireFailure& f) {
        f.path.push_back(path);
        throw;
    }
}

struct Key {
    std::uint32_t field;
    WireType type;
};

// A cursor over the whole buffer. Embedded messages are read from the same cursor and checked
// against their declared end afterwards, so a field that runs past its message's end is
// reported as such rather than as an underflow.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // At most ten bytes; the tenth may only hold the top bit of a 64-bit value.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) fail("invalid varint");
            const std::uint8_t b = *p_++;
            if (i == 9 && b > 1) fail("invalid varint");
            value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (b < 0x80) return value;
        }
        fail("invalid varint");
    }

    Key key() {
        const std::uint64_t key = varint();
        if (key > 0xffffffffULL) fail(fmt::format("invalid key value: {}", key));
        const auto type = static_cast<std::uint8_t>(key & 7);
        if (type > 5) fail(fmt::format("invalid wire type value: {}", type));
        const auto field = static_cast<std::uint32_t>(key >> 3);
        if (field == 0) fail("invalid tag value: 0");
        return Key{field, static_cast<WireType>(type)};
    }

    // The next `n` bytes.
    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (n > remaining()) fail("buffer underflow");
        std::span<const std::uint8_t> out(p_, static_cast<std::size_t>(n));
        p_ += n;
        return out;
    }

    std::span<const std::uint8_t> length_delimited() { return take(varint()); }

    // Skips the value of a field the message does not define; `depth` levels remain.
    void skip(Key k, int depth) {
        if (depth == 0) fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (k.type) {
            case WireType::Varint: varint(); break;
            case WireType::SixtyFourBit: len = 8; break;
            case WireType::ThirtyTwoBit: len = 4; break;
            case WireType::LengthDelimited: len = varint(); break;
            case WireType::StartGroup:
                for (;;) {
                    const Key inner = key();
                    if (inner.type == WireType::EndGroup) {
                        if (inner.field != k.field) fail("unexpected end group tag");
                        break;
                    }
                    skip(inner, depth - 1);
                }
                break;
            case WireType::EndGroup: fail("unexpected end group tag");
        }
        take(len);
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

void expect_type(WireType actual, WireType expected) {
    if (actual != expected) {
        fail(fmt::format("invalid wire type: {} (expected {})", name_of(actual), name_of(expected)));
    }
}

std::string read_string(Reader& r, WireType type) {
    expect_type(type, WireType::LengthDelimited);
    auto bytes = r.length_delimited();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) fail("invalid string value: data is not UTF-8 encoded");
    return std::string(text);
}

Bytes read_bytes(Reader& r, WireType type) {
    expect_type(type, WireType::LengthDelimited);
    auto bytes = r.length_delimited();
    return Bytes(bytes.begin(), bytes.end());
}

// ---- per-message field decoding: false for a field number the message does not define ----

bool decode_field(SdkPutItem& m, Key k, Reader& r, int) {
    switch (k.field) {
        case 1: in_field("SdkPutItem.key", [&] { m.key = read_string(r, k.type); }); return true;
        case 2: in_field("SdkPutItem.payload", [&] { m.payload = read_bytes(r, k.type); }); return true;
        case 3: in_field("SdkPutItem.config_json", [&] { m.config_json = read_string(r, k.type); }); return true;
        default: return false;
    }
}

bool decode_field(SdkPutRequest& m, Key k, Reader& r, int) {
    switch (k.field) {
        case 1: in_field("SdkPutRequest.key", [&] { m.key = read_string(r, k.type); }); return true;
        case 2: in_field("SdkPutRequest.payload", [&] { m.payload = read_bytes(r, k.type); }); return true;
        case 3: in_field("SdkPutRequest.config_json", [&] { m.config_json = read_string(r, k.type); }); return true;
        default: return false;
    }
}

template <class Message>
void decode_fields_until(Message& m, Reader& r, std::size_t limit, int depth);

bool decode_field(SdkPutBatchRequest& m, Key k, Reader& r, int depth) {
    if (k.field != 1) return false;
    in_field("SdkPutBatchRequest.items", [&] {
        expect_type(k.type, WireType::LengthDelimited);
        if (depth == 0) fail("recursion limit reached");
        SdkPutItem item;
        const std::uint64_t len = r.varint();
        if (len > r.remaining()) fail("buffer underflow");
        const std::size_t limit = r.remaining() - static_cast<std::size_t>(len);
        decode_fields_until(item, r, limit, depth - 1);
        if (r.remaining() != limit) fail("delimited length exceeded");
        m.items.push_back(std::move(item));
    });
    return true;
}

bool decode_field(SdkGetRequest& m, Key k, Reader& r, int) {
    switch (k.field) {
        case 1: in_field("SdkGetRequest.key", [&] { m.key = read_string(r, k.type); }); return true;
        case 2: in_field("SdkGetRequest.options_json", [&] { m.options_json = read_string(r, k.type); }); return true;
        default: return false;
    }
}

bool decode_field(SdkGetBatchRequest& m, Key k, Reader& r, int) {
    switch (k.field) {
        case 1: in_field("SdkGetBatchRequest.keys", [&] { m.keys.push_back(read_string(r, k.type)); }); return true;
        case 2:
            in_field("SdkGetBatchRequest.options_json", [&] { m.options_json = read_string(r, k.type); });
            return true;
        default: return false;
    }
}

bool decode_field(SdkExistsRequest& m, Key k, Reader& r, int) {
    if (k.field != 1) return false;
    in_field("SdkExistsRequest.keys", [&] { m.keys.push_back(read_string(r, k.type)); });
    return true;
}

bool decode_field(SdkRemoveRequest& m, Key k, Reader& r, int) {
    if (k.field != 1) return false;
    in_field("SdkRemoveRequest.key", [&] { m.key = read_string(r, k.type); });
    return true;
}

bool decode_field(StatsRequest&, Key, Reader&, int) { return false; }

// Decodes field records while more than `limit` bytes remain.
template <class Message>
void decode_fields_until(Message& m, Reader& r, std::size_t limit, int depth) {
    while (r.remaining() > limit) {
        const Key k = r.key();
        if (!decode_field(m, k, r, depth)) r.skip(k, depth);
    }
}

// ---- encoding ----

// Every field number here is below 16, so each key is one byte.
constexpr std::uint8_t key_byte(std::uint32_t field, WireType type) {
    return static_cast<std::uint8_t>((field << 3) | static_cast<std::uint8_t>(type));
}

std::size_t varint_length(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Singular fields: nothing for a default value.
std::size_t u64_length(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_length(v); }
std::size_t bool_length(bool v) { return v ? 2 : 0; }
std::size_t delimited_length(std::size_t n) { return n == 0 ? 0 : 1 + varint_length(n) + n; }
// An element of a repeated message field: always written.
std::size_t element_length(std::size_t n) { return 1 + varint_length(n) + n; }

void put_u64(Bytes& out, std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    out.push_back(key_byte(field, WireType::Varint));
    put_varint(out, v);
}

void put_bool(Bytes& out, std::uint32_t field, bool v) {
    if (!v) return;
    out.push_back(key_byte(field, WireType::Varint));
    out.push_back(1);
}

void put_delimited(Bytes& out, std::uint32_t field, const void* data, std::size_t n) {
    if (n == 0) return;
    out.push_back(key_byte(field, WireType::LengthDelimited));
    put_varint(out, n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

void put_text(Bytes& out, std::uint32_t field, const std::string& s) { put_delimited(out, field, s.data(), s.size()); }
void put_bytes(Bytes& out, std::uint32_t field, const Bytes& b) { put_delimited(out, field, b.data(), b.size()); }

template <class Element>
std::size_t list_length(const std::vector<Element>& elements) {
    std::size_t n = 0;
    for (const auto& e : elements) n += element_length(encoded_length(e));
    return n;
}

template <class Element>
void put_list(Bytes& out, std::uint32_t field, const std::vector<Element>& elements) {
    for (const auto& e : elements) {
        out.push_back(key_byte(field, WireType::LengthDelimited));
        put_varint(out, encoded_length(e));
        encode(e, out);
    }
}

}  // namespace

template <class Message>
Result<Message> decode(std::span<const std::uint8_t> bytes) {
    Message m;
    Reader r(bytes);
    try {
        decode_fields_until(m, r, 0, kRecursionLimit);
    } catch (WireFailure& f) {
        std::string text = "failed to decode Protobuf message: ";
        for (std::string_view p : f.path) {
            text += p;
            text += ": ";
        }
        text += f.description;
        return Error(std::move(text));
    }
    return m;
}

template Result<SdkPutRequest> decode<SdkPutRequest>(std::span<const std::uint8_t>);
template Result<SdkPutBatchRequest> decode<SdkPutBatchRequest>(std::span<const std::uint8_t>);
template Result<SdkGetRequest> decode<SdkGetRequest>(std::span<const std::uint8_t>);
template Result<SdkGetBatchRequest> decode<SdkGetBatchRequest>(std::span<const std::uint8_t>);
template Result<SdkExistsRequest> decode<SdkExistsRequest>(std::span<const std::uint8_t>);
template Result<SdkRemoveRequest> decode<SdkRemoveRequest>(std::span<const std::uint8_t>);
template Result<StatsRequest> decode<StatsRequest>(std::span<const std::uint8_t>);

std::size_t encoded_length(const SdkPutResponse& m) { return u64_length(m.object_id) + u64_length(m.version); }
std::size_t encoded_length(const SdkGetResponse& m) { return delimited_length(m.payload.size()); }
std::size_t encoded_length(const SdkExistsResult& m) {
    return bool_length(m.ok) + bool_length(m.exists) + delimited_length(m.error.size());
}
std::size_t encoded_length(const SdkExistsResponse& m) { return list_length(m.results); }
std::size_t encoded_length(const SdkRemoveResponse& m) { return bool_length(m.existed); }
std::size_t encoded_length(const StatsResponse& m) { return delimited_length(m.json.size()); }
std::size_t encoded_length(const SdkGetResult& m) {
    return bool_length(m.ok) + delimited_length(m.payload.size()) + delimited_length(m.error.size());
}
std::size_t encoded_length(const SdkGetBatchResponse& m) { return list_length(m.results); }
std::size_t encoded_length(const SdkPutResult& m) {
    return bool_length(m.ok) + u64_length(m.object_id) + u64_length(m.version) + delimited_length(m.error.size());
}
std::size_t encoded_length(const SdkPutBatchResponse& m) { return list_length(m.results); }

void encode(const SdkPutResponse& m, Bytes& out) {
    put_u64(out, 1, m.object_id);
    put_u64(out, 2, m.version);
}
void encode(const SdkGetResponse& m, Bytes& out) { put_bytes(out, 1, m.payload); }
void encode(const SdkExistsResult& m, Bytes& out) {
    put_bool(out, 1, m.ok);
    put_bool(out, 2, m.exists);
    put_text(out, 3, m.error);
}
void encode(const SdkExistsResponse& m, Bytes& out) { put_list(out, 1, m.results); }
void encode(const SdkRemoveResponse& m, Bytes& out) { put_bool(out, 1, m.existed); }
void encode(const StatsResponse& m, Bytes& out) { put_text(out, 1, m.json); }
void encode(const SdkGetResult& m, Bytes& out) {
    put_bool(out, 1, m.ok);
    put_bytes(out, 2, m.payload);
    put_text(out, 3, m.error);
}
void encode(const SdkGetBatchResponse& m, Bytes& out) { put_list(out, 1, m.results); }
void encode(const SdkPutResult& m, Bytes& out) {
    put_bool(out, 1, m.ok);
    put_u64(out, 2, m.object_id);
    put_u64(out, 3, m.version);
    put_text(out, 4, m.error);
}
void encode(const SdkPutBatchResponse& m, Bytes& out) { put_list(out, 1, m.results); }

}  // namespace kestrum::daemon
