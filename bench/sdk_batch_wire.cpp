/*
 * Builds a batch-put request straight in protobuf wire format and parses a batch-get answer back
 * out of it, with no generated message classes. Encoding gathers headers and short fields in one
 * string and threads large caller payloads between its runs as uncopied slices. Decoding walks the
 * answer's slices with a bounded reader and returns payloads as spans into them. Both directions
 * therefore borrow memory: put payloads must outlive the returned buffer, and the slice vector
 * must outlive the decoded results.
 */
#include "bench/sdk_batch_wire.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrum::bench {

namespace {

// Wire types of a field's key.
constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kFixed64 = 1;
constexpr std::uint8_t kLengthDelimited = 2;
constexpr std::uint8_t kFixed32 = 5;

// Low seven bits first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Must agree with `put_varint`, since item lengths are computed before the bytes are written: 127
// takes one byte, 128 two.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

// A length-delimited field of a number below 16 (a one-byte key) holding `length` bytes, left
// out when empty as proto3 does.
std::size_t field_size(std::size_t length) { return length == 0 ? 0 : 1 + varint_size(length) + length; }

void put_header(std::string& out, int number, std::size_t length) {
    out.push_back(static_cast<char>(number << 3 | kLengthDelimited));
    put_varint(out, length);
}

// Reads a message lying in a run of slices, within a limit that nested messages narrow.
class SliceReader {
public:
    explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) {
        for (const auto& s : slices_) left_ += s.size();
    }

    bool at_end() const { return left_ == 0; }

    std::uint64_t varint() {
        std::uint64_t v = 0;
        // Shifts run from 0 to 63, so a tenth byte that still has its top bit set ends in the
        // throw.
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            v |= std::uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
        throw std::runtime_error("GetBatch answer: invalid varint");
    }

    // Moves past `n` bytes, noting the pieces they lie in when `pieces` is given.
    void take(std::uint64_t n, std::vector<std::span<const std::uint8_t>>* pieces) {
        // Checking against the limit first is what lets the loop index `slices_` without a bounds
        // test.
        if (n > left_) throw std::runtime_error("GetBatch answer: truncated field");
        left_ -= n;
        while (n > 0) {
            // A reference, not a copy: gRPC keeps short slices inline in the slice object, so
            // spans must point into the vector's own elements.
            const auto& s = slices_[index_];
            // A used-up slice is left only when more bytes are wanted; this also steps over empty
            // slices.
            if (offset_ == s.size()) {
                ++index_;
                offset_ = 0;
                continue;
            }
            const auto k = std::min<std::uint64_t>(n, s.size() - offset_);
            if (pieces) pieces->emplace_back(s.begin() + offset_, k);
            offset_ += k;
            n -= k;
        }
    }

    // Narrows the reader to the next `n` bytes; returns what is left after them, for `leave`.
    std::uint64_t enter(std::uint64_t n) {
        // With 100 bytes left, entering 30 returns 70. The nested message must be read to its end
        // before `leave(70)`, or the position and the limit disagree.
        if (n > left_) throw std::runtime_error("GetBatch answer: truncated message");
        const auto after = left_ - n;
        left_ = n;
        return after;
    }
    void leave(std::uint64_t after) { left_ = after; }

    // Moves past a field whose key has been read.
    void skip(std::uint64_t key) {
        switch (key & 7) {
            case kVarint: varint(); break;
            case kFixed64: take(8, nullptr); break;
            case kLengthDelimited: take(varint(), nullptr); break;
            case kFixed32: take(4, nullptr); break;
            default: throw std::runtime_error("GetBatch answer: unsupported wire type");
        }
    }

private:
    std::uint8_t byte() {
        if (left_ == 0) throw std::runtime_error("GetBatch answer: truncated varint");
        while (offset_ == slices_[index_].size()) {
            ++index_;
            offset_ = 0;
        }
        --left_;
        return slices_[index_].begin()[offset_++];
    }

    const std::vector<grpc::Slice>& slices_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t left_ = 0;
};

// Reads up to the current limit, so the caller must have entered the message first. Fields with an
// unknown number or an unexpected wire type are skipped.
GetResultView read_result(SliceReader& in) {
    GetResultView r;
    while (!in.at_end()) {
        const auto key = in.varint();
        const auto number = key >> 3;
        if (number == 1 && (key & 7) == kVarint) {
            r.ok = in.varint() != 0;
        } else if (number == 2 && (key & 7) == kLengthDelimited) {
            // `take` appends, so a repeated field needs this clear for the last occurrence to win.
            r.payload.clear();
            r.payload_size = in.varint();
            in.take(r.payload_size, &r.payload);
        } else if (number == 3 && (key & 7) == kLengthDelimited) {
            // The error text is copied out, so unlike the payload it does not depend on the
            // slices.
            std::vector<std::span<const std::uint8_t>> pieces;
            in.take(in.varint(), &pieces);
            r.error.clear();
            for (auto p : pieces) r.error.append(reinterpret_cast<const char*>(p.data()), p.size());
        } else {
            in.skip(key);
        }
    }
    return r;
}

}  // namespace

grpc::ByteBuffer encode_put_batch(std::span<const PutItemView> items) {
    // The field headers and short payloads go into `own`; the pieces list which runs of the
    // wire bytes are `own`'s (data null, offset in `at`) and which are the caller's payloads.
    struct Piece {
        const std::uint8_t* data = nullptr;
        // An offset rather than a pointer, because `own` may reallocate as it grows.
        std::size_t at = 0;
        std::size_t size = 0;
    };
    std::string own;
    std::vector<Piece> pieces;
    std::size_t mark = 0;
    auto close_own = [&] {
        if (own.size() > mark) pieces.push_back({nullptr, mark, own.size() - mark});
        mark = own.size();
    };
    for (const auto& item : items) {
        // The length precedes the content, so it is summed up front. A 5-byte key and a 300-byte
        // payload without config give 7 + 303 = 310.
        const auto item_size =
            field_size(item.key.size()) + field_size(item.payload.size()) + field_size(item.config_json.size());
        put_header(own, 1, item_size);
        if (!item.key.empty()) {
            put_header(own, 1, item.key.size());
            own += item.key;
        }
        if (!item.payload.empty()) {
            put_header(own, 2, item.payload.size());
            if (item.payload.size() >= kPutSliceMinimum) {
                // Ends the current run so that this payload's header goes out just before its
                // bytes.
                close_own();
                pieces.push_back({item.payload.data(), 0, item.payload.size()});
            } else {
                own.append(reinterpret_cast<const char*>(item.payload.data()), item.payload.size());
            }
        }
        if (!item.config_json.empty()) {
            put_header(own, 3, item.config_json.size());
            own += item.config_json;
        }
    }
    close_own();
    // Copies `own`, which dies on return; made only once all the text is in place.
    const grpc::Slice whole(own.data(), own.size());
    std::vector<grpc::Slice> slices;
    slices.reserve(pieces.size());
    for (const auto& p : pieces) {
        if (p.data == nullptr) {
            // `sub` takes begin and end positions, not a length.
            slices.push_back(whole.sub(p.at, p.at + p.size));
        } else {
            // A static slice neither copies nor owns the bytes, so the caller must keep them
            // unchanged while gRPC may still read them.
            slices.emplace_back(p.data, p.size, grpc::Slice::STATIC_SLICE);
        }
    }
    if (slices.empty()) slices.push_back(whole);  // an empty message: one empty slice
    return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string GetResultView::payload_string() const {
    std::string out;
    out.reserve(payload_size);
    for (auto p : payload) out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return out;
}

std::vector<GetResultView> decode_get_batch(const grpc::ByteBuffer& answer, std::vector<grpc::Slice>& slices) {
    slices.clear();
    if (!answer.Dump(&slices).ok()) throw std::runtime_error("GetBatch answer: unreadable buffer");
    SliceReader in(slices);
    std::vector<GetResultView> results;
    while (!in.at_end()) {
        const auto key = in.varint();
        // Compares the whole key, 10 for field 1 with a length; anything else at the top level is
        // skipped.
        if (key == (1 << 3 | kLengthDelimited)) {
            const auto after = in.enter(in.varint());
            results.push_back(read_result(in));
            in.leave(after);
        } else {
            in.skip(key);
        }
    }
    return results;
}

}  // namespace kestrum::bench
