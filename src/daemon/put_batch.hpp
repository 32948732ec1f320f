#pragma once
// The daemon's batch put of byte payloads: stores objects whose payloads arrive as owned byte
// buffers (the form the SDK receives them in), with one result per item in input order; the
// batch never fails as a whole. Items are handled strictly one after another, each completely
// (its tier write and, for the shared filesystem or a cache node, its Redis commit) before the
// next; local-DRAM items are staged and get their bookkeeping after the last item, and their
// records reach Redis through one background publication per batch after the answer.
//
// Payloads move from the request into the tier write without a copy; in fixed-block mode a
// payload grows in place, zero-filled, to its size class.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::daemon {

using transport::Bytes;

// One object to store: its key, its payload and its options (ttl_ms and allow_shared_fs are
// read; preferred_tier is not consulted).
struct BytePutItem {
    std::string key;
    Bytes payload;
    model::PutConfig config;
};

// The batch, under one deadline of KESTRUM_WRITE_TIMEOUT_MS for its Redis steps.
runtime::Task<std::vector<Result<model::PutAck>>> put_batch(client::ClientPtr client, std::vector<BytePutItem> items);

// One object: put_batch of a one-item list.
runtime::Task<Result<model::PutAck>> put(client::ClientPtr client, std::string key, Bytes payload,
                                         model::PutConfig config);

// The payload at its stored size: unchanged outside fixed-block mode, else zero-filled in place
// up to the smallest size class that holds it. A payload above every class is the client's
// size-class error (and the buffer is dropped).
Result<std::pair<Bytes, std::uint64_t>> normalize_payload(const client::KestrumClient& client, Bytes payload);

}  // namespace kestrum::daemon
