#pragma once
// The daemon's batch put of byte payloads: stores objects whose payloads arrive in the SDK
// request's buffers, with one result per item in input order; the
// batch never fails as a whole. Items are handled strictly one after another, each completely
// (its tier write and, for the shared filesystem or a cache node, its Redis commit) before the
// next; local-DRAM items are staged and get their bookkeeping after the last item, and their
// records reach Redis through one background publication per batch after the answer.
//
// Payloads are read in place from the buffers the request arrived in and copied straight into
// the tier (only a cache node's write takes an owned copy first); in fixed-block mode the
// stored object is the payload followed by zeros up to its size class.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/payload.hpp"
#include "kestrum/client/client.hpp"
#include "kestrum/client/write/put_batch_state.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::daemon {

// One object to store: its key, its payload and its options (ttl_ms and allow_shared_fs are
// read; preferred_tier is not consulted).
struct BytePutItem {
    std::string key;
    Payload payload;
    model::PutConfig config;
};

// The batch, under one deadline of KESTRUM_WRITE_TIMEOUT_MS for its Redis steps.
runtime::Task<std::vector<Result<model::PutAck>>> put_batch(client::ClientPtr client, std::vector<BytePutItem> items);

// The batch as a thread outside the runtime that must not wait for it (a gRPC thread) starts
// it, with the same answer, records and metrics as put_batch. The first items that need no I/O
// (an object this node holds, or a local-DRAM reservation with room now) are put by the calling
// thread: reserved one after another, then their payloads copied into the arena in turn, every
// copy ended before this returns; between two copies, once some 256 KiB have been copied since
// its last turn, a gRPC queue the thread polls gets its turn (queue_turns.hpp). A batch put wholly here finishes here and answers at once,
// with its publication held for the caller to start once it has answered (or started when
// dropped) and its items handed back; otherwise the answer is the task that goes on with the
// rest of the batch on the runtime. On a runtime thread, the task of the whole batch.
struct PutBatchAnswered {
    std::vector<Result<model::PutAck>> results;
    client::HeldPublication publication;
    // The items given, handed back so that the caller can free the request's buffers after
    // answering as well.
    std::vector<BytePutItem> items;
};
using StartedPutBatch = std::variant<PutBatchAnswered, runtime::Task<std::vector<Result<model::PutAck>>>>;
StartedPutBatch start_put_batch(runtime::Runtime& runtime, client::ClientPtr client, std::vector<BytePutItem> items);

// A test's pause inside start_put_batch's copies on the calling thread: called with each item's
// position k (from 1 on) before its copy, after the turn of the calls waiting on the thread's
// queue when one was due. Empty: none (the default).
void set_copy_pause_for_testing(std::function<void(std::size_t)> pause);

// One object: put_batch of a one-item list.
runtime::Task<Result<model::PutAck>> put(client::ClientPtr client, std::string key, Payload payload,
                                         model::PutConfig config);

// The size an object of `payload_size` bytes is stored at: the payload's own outside
// fixed-block mode, else the smallest size class that holds it. A payload above every class is
// the client's size-class error.
Result<std::uint64_t> stored_size_of(const client::KestrumClient& client, std::uint64_t payload_size);

// The content fingerprint of the stored object: the payload followed by zeros up to
// `stored_size`.
std::vector<std::uint8_t> stored_fingerprint(const Payload& payload, std::uint64_t stored_size,
                                             std::uint64_t sample_bytes);

}  // namespace kestrum::daemon
