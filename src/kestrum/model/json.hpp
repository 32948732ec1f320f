#pragma once
// The JSON forms of the records: what Redis stores and the remote-DRAM control RPC carries.
//
// Writer: compact text, members in declaration order, enumerations as their variant names,
// u64 values as exact decimal. `fingerprint` is left out when empty, `storage_ref` is always
// written (null when absent), `arena_ptr` and `remote_rpc_addr` are left out when absent.
//
// Reader: strict. Members in any order, undeclared members skipped whatever they hold, a
// repeated or missing required member fails, null only for the optional members, integers
// exact and in range. A failure is a JsonError whose display text is, for example,
// "missing field `key` at line 1 column 42"; `deserialize` hands it back inside a
// kestrum::Error (message = that text, typed cause = the JsonError).

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"

namespace kestrum::model {

// A failure of the JSON reader: what went wrong and where (1-based line; column = bytes of
// that line consumed when the failure was found).
struct JsonError {
    std::string message;  // e.g. "duplicate field `size`"
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string display() const;
    bool operator==(const JsonError&) const = default;
};

// Appends the record's JSON text to `out`.
void serialize(const ObjectMetadata& v, std::string& out);
void serialize(const ObjectLocation& v, std::string& out);
void serialize(const SliceLayout& v, std::string& out);
void serialize(const SegmentId& v, std::string& out);
void serialize(const ClientMetadata& v, std::string& out);
void serialize(const SegmentMetadata& v, std::string& out);
void serialize(Tier v, std::string& out);
void serialize(ObjectState v, std::string& out);
void serialize(SegmentState v, std::string& out);

// The record's JSON text.
template <class T>
std::string to_json(const T& value) {
    std::string out;
    serialize(value, out);
    return out;
}

// Reads one record from JSON bytes. Instantiated for ObjectMetadata, ObjectLocation,
// SliceLayout, SegmentId, ClientMetadata, Tier, ObjectState, PutConfig and GetOptions. On
// failure the Error's cause_as<JsonError>() holds the reader error.
template <class T>
Result<T> deserialize(std::string_view json);
// The object record tries the fixed-layout reader of json_fast_reader.hpp first; whatever it
// does not take goes to the strict reader, so results and errors are the strict reader's.
template <>
Result<ObjectMetadata> deserialize<ObjectMetadata>(std::string_view json);
// deserialize<ObjectMetadata> read in place: the record goes straight into `out` (as
// default-constructed) instead of being moved there, and the answer is the same. On failure
// `out` holds nothing anyone may use.
Result<void> deserialize_into(std::string_view json, ObjectMetadata& out);

}  // namespace kestrum::model
