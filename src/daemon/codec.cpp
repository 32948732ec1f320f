/*
 * Turns protobuf wire bytes into request messages and response messages into wire bytes. Decoding
 * runs one Reader over the input pieces: decode_fields_until reads a key, offers it to the
 * message's decode_field overload and has the Reader skip what that overload refuses, while a
 * failure travels as a WireFailure exception that decode turns into an Error. Encoding has two
 * halves that must agree byte for byte: the length functions compute sizes ahead, because an
 * embedded element's length precedes its body, and the put functions append the bytes. A field
 * added to a response message needs a change in both halves.
 */
#include "daemon/codec.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/utf8.hpp"

namespace kestrum::daemon {

namespace {

// The low three bits of a field key, which tell how the value after it is laid out. key() lets
// through only the values 0 to 5 listed here, so its cast yields a named value.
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
    // Views, not copies: decode reads them after the frames of in_field are gone, so a path must
    // outlive the unwinding, as the string literals passed here do.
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
        // The exception is caught by reference, so the name added here stays in the object that
        // the rethrow passes on. A key cut short in a batch item collects SdkPutItem.key, then
        // SdkPutBatchRequest.items, and is reported as "SdkPutItem.key: SdkPutBatchRequest.items:
        // buffer underflow".
        f.path.push_back(path);
        throw;
    }
}

// A field key taken apart. The byte 0x12 is 18: field 18 >> 3 = 2, type 18 & 7 = 2,
// LengthDelimited.
struct Key {
    std::uint32_t field;
    WireType type;
};

// A cursor over the whole message, which may lie in several pieces of memory (the buffers a
// message arrived in). Embedded messages are read from the same cursor and checked against
// their declared end afterwards, so a field that runs past its message's end is reported as
// such rather than as an underflow. Payload fields are handed out as the pieces they occupy,
// sharing `keep`, which holds the pieces in memory.
class Reader {
public:
    Reader(const std::vector<Piece>& pieces, std::shared_ptr<const void> keep)
        : pieces_(pieces), keep_(std::move(keep)) {
        // This total is what varint() and take() check against; settle() and next() do no check of
        // their own.
        for (auto p : pieces_) remaining_ += p.size();
    }

    std::size_t remaining() const { return remaining_; }

    // At most ten bytes; the tenth may only hold the top bit of a 64-bit value.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (remaining_ == 0) fail("invalid varint");
            const std::uint8_t b = next();
            // At i = 9 the shift is 63, so a single bit still fits. A larger byte would either
            // lose bits or announce an eleventh byte.
            if (i == 9 && b > 1) fail("invalid varint");
            value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (b < 0x80) return value;
        }
        fail("invalid varint");
    }

    Key key() {
        const std::uint64_t key = varint();
        // Bounding the key to 32 bits keeps the field number at 2^29 - 1 or less, so the narrowing
        // below loses nothing.
        if (key > 0xffffffffULL) fail(fmt::format("invalid key value: {}", key));
        const auto type = static_cast<std::uint8_t>(key & 7);
        if (type > 5) fail(fmt::format("invalid wire type value: {}", type));
        const auto field = static_cast<std::uint32_t>(key >> 3);
        if (field == 0) fail("invalid tag value: 0");
        return Key{field, static_cast<WireType>(type)};
    }

    // Passes the next `n` bytes to `each`, one run per piece they lie in.
    template <class F>
    void take(std::uint64_t n, F&& each) {
        // Compared with all that is left before anything moves, so a huge declared length fails
        // here and the loop cannot run out of pieces. For n = 0 the loop does not run and `each`
        // is not called.
        if (n > remaining_) fail("buffer underflow");
        remaining_ -= static_cast<std::size_t>(n);
        while (n > 0) {
            settle();
            // The run ends at the end of the value or of the piece, whichever comes first: 10
            // bytes wanted with 4 left in this piece give a run of 4, then one of up to 6 from the
            // next.
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::size_t>(end_ - p_)));
            each(Piece(p_, k));
            p_ += k;
            n -= k;
        }
    }

    void take(std::uint64_t n) {
        take(n, [](Piece) {});
    }

    // The value of a length-delimited field as text.
    std::string text() {
        const std::uint64_t n = varint();
        std::string out;
        // The length is still unchecked here. Reserving only when that many bytes remain keeps a
        // false length from causing a huge allocation; take() then reports it as an underflow.
        if (n <= remaining_) out.reserve(static_cast<std::size_t>(n));
        take(n, [&](Piece p) { out.append(reinterpret_cast<const char*>(p.data()), p.size()); });
        return out;
    }

    // The value of a length-delimited field in place.
    Payload payload() {
        const std::uint64_t n = varint();
        std::vector<Piece> pieces;
        take(n, [&](Piece p) { pieces.push_back(p); });
        // The pieces only point into the input; the shared `keep_` is what lets the payload
        // outlive this reader and the caller's own hold on the buffers.
        return Payload(std::move(pieces), keep_);
    }

    // Skips the value of a field the message does not define; `depth` levels remain.
    void skip(Key k, int depth) {
        // Any skipped field needs a level, even a plain varint. At the top level `depth` starts at
        // 100, so a hundredth nested group is entered with 1 left and can only be empty: its end
        // tag is read by the loop below without a further skip().
        if (depth == 0) fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (k.type) {
            case WireType::Varint: varint(); break;
            case WireType::SixtyFourBit: len = 8; break;
            case WireType::ThirtyTwoBit: len = 4; break;
            case WireType::LengthDelimited: len = varint(); break;
            // A group has no length, so its fields are read until an end tag with the same field
            // number. The loop knows nothing of an enclosing item's end; running past it is caught
            // by the length check in the SdkPutBatchRequest decoder.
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
        // Varints and groups have already been consumed and leave `len` at 0, which makes this a
        // no-op for them.
        take(len);
    }

private:
    // Moves to the next piece that holds a byte; only called while a byte remains.
    void settle() {
        // A loop rather than a single step, because a piece may be empty. Both pointers start as
        // null and so compare equal, which makes the first call load the first piece.
        while (p_ == end_) {
            const Piece p = pieces_[next_piece_++];
            p_ = p.data();
            end_ = p.data() + p.size();
        }
    }

    std::uint8_t next() {
        settle();
        --remaining_;
        return *p_++;
    }

    // A reference: the vector must outlive the reader, as decode's own parameter does.
    const std::vector<Piece>& pieces_;
    std::shared_ptr<const void> keep_;
    std::size_t next_piece_ = 0;
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::size_t remaining_ = 0;
};

// A defined field number with another wire type fails the whole message; it is not skipped like an
// undefined number. The check comes before the value is read.
void expect_type(WireType actual, WireType expected) {
    if (actual != expected) {
        fail(fmt::format("invalid wire type: {} (expected {})", name_of(actual), name_of(expected)));
    }
}

std::string read_string(Reader& r, WireType type) {
    expect_type(type, WireType::LengthDelimited);
    auto text = r.text();
    // Checked on the joined text, so a character whose bytes are split between two pieces is still
    // seen whole.
    if (!is_valid_utf8(text)) fail("invalid string value: data is not UTF-8 encoded");
    return text;
}

Payload read_bytes(Reader& r, WireType type) {
    expect_type(type, WireType::LengthDelimited);
    return r.payload();
}

// ---- per-message field decoding: false for a field number the message does not define ----

bool decode_field(SdkPutItem& m, Key k, Reader& r, int) {
    // The rule for all these overloads: false means nothing was read from `r`, since the caller
    // then skips the value from its first byte.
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

// Declared ahead because the batch overload below decodes its embedded items with it, while the
// definition follows the overloads it calls.
template <class Message>
void decode_fields_until(Message& m, Reader& r, std::size_t limit, int depth);

bool decode_field(SdkPutBatchRequest& m, Key k, Reader& r, int depth) {
    if (k.field != 1) return false;
    in_field("SdkPutBatchRequest.items", [&] {
        expect_type(k.type, WireType::LengthDelimited);
        if (depth == 0) fail("recursion limit reached");
        SdkPutItem item;
        const std::uint64_t len = r.varint();
        // Must precede the subtraction below, which would otherwise wrap around for a length
        // larger than what is left.
        if (len > r.remaining()) fail("buffer underflow");
        // The item's end, expressed as the bytes that remain after it. With 50 bytes left and a
        // length of 20 the limit is 30, wherever the pieces happen to break.
        const std::size_t limit = r.remaining() - static_cast<std::size_t>(len);
        decode_fields_until(item, r, limit, depth - 1);
        // The field loop also stops once it is past the limit. With a limit of 30, a last field
        // that leaves 25 bytes has eaten 5 of what follows the item.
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

// No fields are defined, so whatever arrives is skipped, but malformed records still fail the
// decode.
bool decode_field(StatsRequest&, Key, Reader&, int) { return false; }

// Decodes field records while more than `limit` bytes remain.
template <class Message>
void decode_fields_until(Message& m, Reader& r, std::size_t limit, int depth) {
    while (r.remaining() > limit) {
        // A failure in key() or skip() is not inside an in_field of this message, so its text
        // names just the enclosing fields, if there are any.
        const Key k = r.key();
        if (!decode_field(m, k, r, depth)) r.skip(k, depth);
    }
}

// ---- encoding ----

// Every field number here is below 16, so each key is one byte.
constexpr std::uint8_t key_byte(std::uint32_t field, WireType type) {
    // Field 2 as LengthDelimited gives (2 << 3) | 2 = 0x12. Field 16 would give 128, which as a
    // varint takes two bytes and would break both this function and the length functions' count of
    // 1 per key.
    return static_cast<std::uint8_t>((field << 3) | static_cast<std::uint8_t>(type));
}

std::size_t varint_length(std::uint64_t v) {
    std::size_t n = 1;
    // One byte per started group of seven bits: 0 and 127 take 1, 128 and 300 take 2, the largest
    // 64-bit value takes 10. Must match what put_varint writes.
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Where encoded bytes go: the buffer, except that with `splices` a payload of at least
// kSpliceMinimum bytes is not copied but noted as a splice at its place in the buffer.
struct Out {
    Bytes& bytes;
    // Null means that payloads are copied whatever their size.
    std::vector<Splice>* splices = nullptr;

    void push_back(std::uint8_t b) { bytes.push_back(b); }
    void append(const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
};

template <class Sink>
void put_varint(Sink& out, std::uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits, and the top one is set to announce another byte; the
        // bit it covers is written again after the shift by 7. So 300 becomes 0xAC, 0x02.
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Singular fields: nothing for a default value.
std::size_t u64_length(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_length(v); }
// The key and the byte 1; false is left out, as in put_bool.
std::size_t bool_length(bool v) { return v ? 2 : 0; }
// The key, the length and the content, or nothing when empty, matching put_delimited and
// put_payload.
std::size_t delimited_length(std::size_t n) { return n == 0 ? 0 : 1 + varint_length(n) + n; }
// An element of a repeated message field: always written.
std::size_t element_length(std::size_t n) { return 1 + varint_length(n) + n; }

void put_u64(Out& out, std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    out.push_back(key_byte(field, WireType::Varint));
    put_varint(out, v);
}

void put_bool(Out& out, std::uint32_t field, bool v) {
    if (!v) return;
    out.push_back(key_byte(field, WireType::Varint));
    out.push_back(1);
}

void put_delimited(Out& out, std::uint32_t field, const void* data, std::size_t n) {
    if (n == 0) return;
    out.push_back(key_byte(field, WireType::LengthDelimited));
    put_varint(out, n);
    out.append(static_cast<const std::uint8_t*>(data), n);
}

void put_text(Out& out, std::uint32_t field, const std::string& s) { put_delimited(out, field, s.data(), s.size()); }
void put_bytes(Out& out, std::uint32_t field, const Bytes& b) { put_delimited(out, field, b.data(), b.size()); }

void put_payload(Out& out, std::uint32_t field, const Payload& p) {
    if (p.empty()) return;
    out.push_back(key_byte(field, WireType::LengthDelimited));
    // The full size is written even when the payload is spliced, since the lengths describe the
    // final wire bytes and not the buffer.
    put_varint(out, p.size());
    if (out.splices != nullptr && p.size() >= kSpliceMinimum) {
        // The offset counts from the start of the buffer, including bytes it held before this
        // message, and leaves out earlier spliced payloads. In an empty buffer, a first result
        // with `ok` set and a 5000-byte payload puts 8 bytes ahead of it (3 for the element's key
        // and length, 2 for `ok`, 3 for the payload's key and length), so the offset is 8.
        out.splices->push_back(Splice{out.bytes.size(), p});
        return;
    }
    for (auto piece : p.pieces()) out.append(piece.data(), piece.size());
}

template <class Element>
std::size_t list_length(const std::vector<Element>& elements) {
    std::size_t n = 0;
    for (const auto& e : elements) n += element_length(encoded_length(e));
    return n;
}

// The encode_to overloads write a result's fields without its own key and length, so that a lone
// result and a list element share the same code.
void encode_to(const SdkExistsResult& m, Out& out) {
    put_bool(out, 1, m.ok);
    put_bool(out, 2, m.exists);
    put_text(out, 3, m.error);
}

void encode_to(const SdkGetResult& m, Out& out) {
    put_bool(out, 1, m.ok);
    put_payload(out, 2, m.payload);
    put_text(out, 3, m.error);
}

void encode_to(const SdkPutResult& m, Out& out) {
    put_bool(out, 1, m.ok);
    put_u64(out, 2, m.object_id);
    put_u64(out, 3, m.version);
    put_text(out, 4, m.error);
}

template <class Element>
void put_list(Out& out, std::uint32_t field, const std::vector<Element>& elements) {
    for (const auto& e : elements) {
        out.push_back(key_byte(field, WireType::LengthDelimited));
        // The length goes out before the body, so encoded_length must equal what encode_to
        // produces; a difference would make the receiver misread what follows.
        put_varint(out, encoded_length(e));
        encode_to(e, out);
    }
}

}  // namespace

template <class Message>
Result<Message> decode(std::vector<Piece> pieces, std::shared_ptr<const void> keep) {
    Message m;
    Reader r(pieces, std::move(keep));
    try {
        // A limit of 0 reads to the end of the input; empty input gives a message with its fields
        // as default-constructed.
        decode_fields_until(m, r, 0, kRecursionLimit);
    } catch (WireFailure& f) {
        std::string text = "failed to decode Protobuf message: ";
        // The path was filled during unwinding, so walking it forwards puts the innermost field
        // first.
        for (std::string_view p : f.path) {
            text += p;
            text += ": ";
        }
        text += f.description;
        return Error(std::move(text));
    }
    return m;
}

template <class Message>
Result<Message> decode(std::span<const std::uint8_t> bytes) {
    auto copy = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    // Points at the bytes on the heap, which stay where they are when the shared pointer is moved
    // into the call below.
    std::vector<Piece> pieces{Piece(copy->data(), copy->size())};
    return decode<Message>(std::move(pieces), std::move(copy));
}

// The templates are defined in this file, so other files can link only to the instantiations
// listed here. A new request message needs both forms, besides its decode_field overload.
template Result<SdkPutRequest> decode<SdkPutRequest>(std::span<const std::uint8_t>);
template Result<SdkPutRequest> decode<SdkPutRequest>(std::vector<Piece>, std::shared_ptr<const void>);
template Result<SdkPutBatchRequest> decode<SdkPutBatchRequest>(std::span<const std::uint8_t>);
template Result<SdkPutBatchRequest> decode<SdkPutBatchRequest>(std::vector<Piece>, std::shared_ptr<const void>);
template Result<SdkGetRequest> decode<SdkGetRequest>(std::span<const std::uint8_t>);
template Result<SdkGetRequest> decode<SdkGetRequest>(std::vector<Piece>, std::shared_ptr<const void>);
template Result<SdkGetBatchRequest> decode<SdkGetBatchRequest>(std::span<const std::uint8_t>);
template Result<SdkGetBatchRequest> decode<SdkGetBatchRequest>(std::vector<Piece>, std::shared_ptr<const void>);
template Result<SdkExistsRequest> decode<SdkExistsRequest>(std::span<const std::uint8_t>);
template Result<SdkExistsRequest> decode<SdkExistsRequest>(std::vector<Piece>, std::shared_ptr<const void>);
template Result<SdkRemoveRequest> decode<SdkRemoveRequest>(std::span<const std::uint8_t>);
template Result<SdkRemoveRequest> decode<SdkRemoveRequest>(std::vector<Piece>, std::shared_ptr<const void>);
template Result<StatsRequest> decode<StatsRequest>(std::span<const std::uint8_t>);
template Result<StatsRequest> decode<StatsRequest>(std::vector<Piece>, std::shared_ptr<const void>);

// Each sum below must cover the same fields as the matching encode or encode_to.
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

void encode(const SdkPutResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_u64(out, 1, m.object_id);
    put_u64(out, 2, m.version);
}
void encode(const SdkGetResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_bytes(out, 1, m.payload);
}
GetResponseHead encode_head(const SdkGetResponse& m) {
    struct Sink {
        GetResponseHead& head;
        // Gives put_varint the push_back it needs without a heap buffer. The array's 11 bytes hold
        // the largest case: one key byte and a ten-byte length.
        void push_back(std::uint8_t b) { head.bytes[head.size++] = b; }
    };
    GetResponseHead head;
    // The size stays 0, in line with encode, which writes nothing for an empty payload. For 5000
    // bytes the head is 0x0A, 0x88, 0x27.
    if (m.payload.empty()) return head;
    Sink out{head};
    out.push_back(key_byte(1, WireType::LengthDelimited));
    put_varint(out, m.payload.size());
    return head;
}
void encode(const SdkExistsResult& m, Bytes& bytes) {
    Out out{bytes};
    encode_to(m, out);
}
void encode(const SdkExistsResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_list(out, 1, m.results);
}
void encode(const SdkRemoveResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_bool(out, 1, m.existed);
}
void encode(const StatsResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_text(out, 1, m.json);
}
void encode(const SdkGetResult& m, Bytes& bytes) {
    Out out{bytes};
    encode_to(m, out);
}
void encode(const SdkGetBatchResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_list(out, 1, m.results);
}
void encode(const SdkPutResult& m, Bytes& bytes) {
    Out out{bytes};
    encode_to(m, out);
}
void encode(const SdkPutBatchResponse& m, Bytes& bytes) {
    Out out{bytes};
    put_list(out, 1, m.results);
}

void encode_spliced(const SdkGetBatchResponse& m, Bytes& bytes, std::vector<Splice>& splices) {
    // Handing over `splices` is the only difference from encode; keys, lengths and field order
    // come from the same code.
    Out out{bytes, &splices};
    put_list(out, 1, m.results);
}

}  // namespace kestrum::daemon
