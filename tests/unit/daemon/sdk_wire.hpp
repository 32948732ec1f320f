#pragma once
// The protobuf wire form of the SDK messages, as far as the daemon's gRPC tests need it: the
// requests they send and a plain reader of the answers (independent of the daemon's codec).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::daemon::testing {

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// GetRequest, ExistsRequest and GetBatchRequest all carry their key(s) in field 1.
inline std::string keys_request(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) {
        out.push_back(0x0a);
        put_varint(out, key.size());
        out += key;
    }
    return out;
}

// PutBatchRequest: items (field 1), each a key (1) and a payload (2); no options text.
inline std::string put_batch_request(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [key, payload] : items) {
        std::string item;
        item.push_back(0x0a);
        put_varint(item, key.size());
        item += key;
        item.push_back(0x12);
        put_varint(item, payload.size());
        item += payload;
        out.push_back(0x0a);
        put_varint(out, item.size());
        out += item;
    }
    return out;
}

// One field of a message: its number and its value (a varint's, or a length-delimited run).
struct Field {
    int number = 0;
    std::uint64_t varint = 0;
    std::string bytes;
};

inline std::uint64_t get_varint(const std::string& in, std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0; at < in.size(); shift += 7) {
        const auto b = static_cast<std::uint8_t>(in[at++]);
        v |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("truncated varint");
}

inline std::vector<Field> fields_of(const std::string& in) {
    std::vector<Field> out;
    std::size_t at = 0;
    while (at < in.size()) {
        const auto tag = get_varint(in, at);
        Field f;
        f.number = static_cast<int>(tag >> 3);
        if ((tag & 7) == 0) {
            f.varint = get_varint(in, at);
        } else if ((tag & 7) == 2) {
            const auto n = get_varint(in, at);
            if (n > in.size() - at) throw std::runtime_error("truncated field");
            f.bytes = in.substr(at, n);
            at += n;
        } else {
            throw std::runtime_error("unexpected wire type");
        }
        out.push_back(std::move(f));
    }
    return out;
}

// A result element (SdkGetResult or SdkExistsResult): ok, the second field, error.
struct Element {
    bool ok = false;
    std::string payload;  // SdkGetResult.payload
    bool exists = false;  // SdkExistsResult.exists
    std::string error;
};

inline std::vector<Element> elements_of(const std::string& response) {
    std::vector<Element> out;
    for (const auto& result : fields_of(response)) {
        Element e;
        for (const auto& f : fields_of(result.bytes)) {
            if (f.number == 1) e.ok = f.varint != 0;
            if (f.number == 2) {
                e.payload = f.bytes;
                e.exists = f.varint != 0;
            }
            if (f.number == 3) e.error = f.bytes;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace kestrum::daemon::testing
