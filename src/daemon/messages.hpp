#pragma once
// The SDK's messages as plain records, one member per field in field-number order. Requests
// are made by the decoder and responses by the handlers; both are moved along, never shared.
// Absent fields hold their defaults (0, false, empty), exactly as on the wire.

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/payload.hpp"

namespace kestrum::daemon {

// ---- requests ----

struct SdkPutRequest {
    std::string key;
    Payload payload;  // read in place from the received message
    std::string config_json;  // put options as JSON; empty means the defaults
    bool operator==(const SdkPutRequest&) const = default;
};

struct SdkPutItem {
    std::string key;
    Payload payload;  // read in place from the received message
    std::string config_json;
    bool operator==(const SdkPutItem&) const = default;
};

struct SdkPutBatchRequest {
    std::vector<SdkPutItem> items;
    bool operator==(const SdkPutBatchRequest&) const = default;
};

struct SdkGetRequest {
    std::string key;
    std::string options_json;  // get options as JSON; empty means the defaults
    bool operator==(const SdkGetRequest&) const = default;
};

struct SdkGetBatchRequest {
    std::vector<std::string> keys;
    std::string options_json;
    bool operator==(const SdkGetBatchRequest&) const = default;
};

struct SdkExistsRequest {
    std::vector<std::string> keys;
    bool operator==(const SdkExistsRequest&) const = default;
};

struct SdkRemoveRequest {
    std::string key;
    bool operator==(const SdkRemoveRequest&) const = default;
};

struct StatsRequest {
    bool operator==(const StatsRequest&) const = default;
};

// ---- responses ----

struct SdkPutResponse {
    std::uint64_t object_id = 0;
    std::uint64_t version = 0;
    bool operator==(const SdkPutResponse&) const = default;
};

struct SdkGetResponse {
    Bytes payload;
    bool operator==(const SdkGetResponse&) const = default;
};

struct SdkExistsResult {
    bool ok = false;
    bool exists = false;
    std::string error;
    bool operator==(const SdkExistsResult&) const = default;
};

struct SdkExistsResponse {
    std::vector<SdkExistsResult> results;  // one per request key, in order
    bool operator==(const SdkExistsResponse&) const = default;
};

struct SdkRemoveResponse {
    bool existed = false;
    bool operator==(const SdkRemoveResponse&) const = default;
};

struct StatsResponse {
    std::string json;
    bool operator==(const StatsResponse&) const = default;
};

struct SdkGetResult {
    bool ok = false;
    Payload payload;  // sent from where the read put it
    std::string error;
    bool operator==(const SdkGetResult&) const = default;
};

struct SdkGetBatchResponse {
    std::vector<SdkGetResult> results;  // one per request key, in order
    bool operator==(const SdkGetBatchResponse&) const = default;
};

struct SdkPutResult {
    bool ok = false;
    std::uint64_t object_id = 0;
    std::uint64_t version = 0;
    std::string error;
    bool operator==(const SdkPutResult&) const = default;
};

struct SdkPutBatchResponse {
    std::vector<SdkPutResult> results;  // one per request item, in order
    bool operator==(const SdkPutBatchResponse&) const = default;
};

}  // namespace kestrum::daemon
