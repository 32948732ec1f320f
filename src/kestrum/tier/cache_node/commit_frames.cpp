#include "kestrum/tier/cache_node/commit_frames.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/tier/cache_node/frame_steps.hpp"
#include "kestrum/tier/cache_node/hosted.hpp"
#include "kestrum/tier/cache_node/pending_claim.hpp"

namespace kestrum::tier::cache_node {

using namespace remote_rpc;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Error reserved_key_mismatch(const std::string& record_key, const std::string& reserved_key) {
    return make_error("metadata key {} is not the key {} the slot was reserved for", debug_quote(record_key),
                      debug_quote(reserved_key));
}

std::optional<Error> compare_fingerprint(const std::vector<std::uint8_t>& expected,
                                         const std::vector<std::uint8_t>& observed) {
    if (expected == observed) return std::nullopt;
    return make_error("payload fingerprint content mismatch (expected_len={}, observed_len={}, expected=[{}], "
                      "observed=[{}])",
                      expected.size(), observed.size(), fmt::join(expected, ", "), fmt::join(observed, ", "));
}

// validate_commit_metadata, then the record's key against the key of the claimed reservation.
std::optional<Error> validate_claimed_metadata(const model::ObjectMetadata& m, const FrameHeader& h,
                                               const PendingClaim& claim, const std::string& node_id) {
    if (auto err = validate_commit_metadata(m, h.object_id, h.segment_index, h.offset, h.size, node_id)) return err;
    if (m.key != claim.key()) return reserved_key_mismatch(m.key, claim.key());
    return std::nullopt;
}

// A commit frame's failure before its bytes were bound: counted, logged, the slot given back,
// status 2.
runtime::Task<void> refuse_commit(ServedPtr stream, RemoteDramRpcState state, FrameHeader h, PendingClaim claim,
                                  std::string message, Error err) {
    state.metrics->remote_dram_bind_failed_total.inc();
    KESTRUM_LOG_WARN(kRpcTarget, message, log::field("object_id", h.object_id), log::field("err", err));
    co_await PendingClaim::release(std::move(claim));
    send_status(*stream, h.opcode, kStatusRefused);
}

// A fingerprint mismatch: as refuse_commit, also counted as a put fingerprint mismatch and
// logged with the key.
runtime::Task<void> refuse_fingerprint(ServedPtr stream, RemoteDramRpcState state, FrameHeader h,
                                       PendingClaim claim, std::string message, std::string key, Error err) {
    state.metrics->remote_dram_bind_failed_total.inc();
    state.metrics->put_fingerprint_mismatch_total.inc();
    KESTRUM_LOG_WARN(kRpcTarget, message, log::field("object_id", h.object_id), log::field("key", key),
                     log::field("err", err));
    co_await PendingClaim::release(std::move(claim));
    send_status(*stream, h.opcode, kStatusRefused);
}

// The bytes are bound: the slot becomes hosted, the record is committed if the key holds
// none, and the writer learns the outcome.
runtime::Task<void> commit_and_reply(ServedPtr stream, RemoteDramRpcState state, FrameHeader h, PendingClaim claim,
                                     model::ObjectMetadata metadata, std::uint64_t ttl_ms,
                                     std::string failure_message) {
    // Bound but not yet named by any record: held out of eviction's reach until the commit's
    // outcome is known.
    co_await PendingClaim::hold_unconfirmed(std::move(claim));
    const auto slot = state.slot(h.segment_index, h.offset, h.size);
    const SlotKey key{h.offset, h.size, h.segment_index};
    std::optional<metadata::CommitOutcome> outcome;
    std::optional<Error> failure;
    try {
        outcome = co_await state.metadata->commit_object(metadata, ttl_ms);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        state.metrics->remote_dram_bind_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, failure_message, log::field("object_id", h.object_id),
                         log::field("err", *failure));
        // A commit that timed out or lost its connection after it was sent may have been
        // applied: its record may name these bytes, so they stay hosted. Eviction removes the
        // record (if it is there) before it frees them.
        if (failure->is_outcome_unknown()) {
            // Released or evicted meanwhile: a record the commit may have written would name
            // bytes this node no longer holds.
            if (!co_await RemoteSlotLedger::confirm_committed(state.ledger, key, h.object_id)) {
                co_await withdraw_unheld_record(state, key, metadata.key, h.object_id);
            }
        } else {
            co_await cleanup_remote_slot(state, slot, h.object_id);
        }
        send_commit_reply(*stream, h.opcode, CommitReply{kStatusRefused, 0});
        co_return;
    }
    if (outcome->is_stale()) {
        co_await cleanup_remote_slot(state, slot, h.object_id);
        send_commit_reply(*stream, h.opcode, CommitReply{kStatusStale, outcome->current_object_id});
        co_return;
    }
    if (!co_await confirm_hosted(state, key, std::move(metadata))) {
        state.metrics->remote_dram_bind_failed_total.inc();
        send_commit_reply(*stream, h.opcode, CommitReply{kStatusRefused, 0});
        co_return;
    }
    state.metrics->remote_dram_bind_total.inc();
    state.metrics->remote_dram_write_bytes_total.inc_by(h.size);
    co_await update_remote_dram_gauges(state);
    send_commit_reply(*stream, h.opcode, CommitReply{kStatusOk, 0});
}

// Whether the record describes what the node holds at the slot for its object: the key the
// range was reserved for, and a fingerprint matching the bytes there (only its windows are
// read). The first difference, or none; none too when the ledger does not hold the object at
// the slot (confirm_hosted answers that). A writer whose reservation was reaped, or lost to a
// restart, and lent to another writer may have bound its object over that writer's bytes.
runtime::Task<std::optional<Error>> held_record_mismatch(RemoteDramRpcState state, SlotKey slot,
                                                         model::ObjectMetadata metadata) {
    auto key = co_await RemoteSlotLedger::held_key(state.ledger, slot, metadata.object_id);
    if (!key) co_return std::nullopt;
    if (*key != metadata.key) co_return reserved_key_mismatch(metadata.key, *key);
    const auto arena = state.local_store.arena_ptr_len();
    if (slot.size > kU64Max - slot.offset || slot.offset + slot.size > arena.len) {
        co_return make_error("slot ({}, {}) lies outside the arena", slot.offset, slot.size);
    }
    co_return validate_region_fingerprint(metadata, arena.ptr + slot.offset, slot.size);
}

// Reads the metadata part; a failure is counted and logged with `message` before it ends the
// connection (a held claim is released as it drops).
runtime::Task<std::pair<model::ObjectMetadata, std::uint64_t>> read_metadata_or_end(ServedPtr stream,
                                                                                    RemoteDramRpcState state,
                                                                                    FrameHeader h, std::string label,
                                                                                    std::string message) {
    std::optional<Error> failure;
    try {
        co_return co_await read_object_metadata(stream, label);
    } catch (const Error& e) {
        failure = e;
    }
    state.metrics->remote_dram_bind_failed_total.inc();
    KESTRUM_LOG_WARN(kRpcTarget, message, log::field("object_id", h.object_id), log::field("err", *failure));
    throw *failure;
}

}  // namespace

std::optional<Error> validate_commit_metadata(const model::ObjectMetadata& m, std::uint64_t object_id,
                                              std::uint32_t segment_index, std::uint64_t offset, std::uint64_t size,
                                              const std::string& node_id) {
    if (m.object_id != object_id) {
        return make_error("metadata object_id {} does not match request object_id {}", m.object_id, object_id);
    }
    if (m.state != model::ObjectState::Visible) return make_error("metadata state {} is not Visible", m.state);
    if (m.size != size) return make_error("metadata size {} does not match request size {}", m.size, size);
    const auto& loc = m.location;
    if (loc.holder != node_id) {
        return make_error("metadata holder {} does not match cache-node holder {}", loc.holder, node_id);
    }
    if (loc.tier != model::Tier::Dram) return make_error("metadata tier {} does not match remote DRAM", loc.tier);
    if (loc.segment_id.client_id != node_id || loc.segment_id.segment_index != segment_index) {
        return make_error("metadata segment {} does not match request segment {}#{}", loc.segment_id.display(),
                          node_id, segment_index);
    }
    if (loc.offset != offset) return make_error("metadata offset {} does not match request offset {}", loc.offset, offset);
    if (loc.size != size) {
        return make_error("metadata location size {} does not match request size {}", loc.size, size);
    }
    return std::nullopt;
}

std::optional<Error> validate_payload_fingerprint(const model::ObjectMetadata& metadata,
                                                  std::span<const std::uint8_t> payload) {
    if (metadata.fingerprint.empty()) return std::nullopt;
    return compare_fingerprint(metadata.fingerprint,
                               model::payload_fingerprint(payload, env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get()));
}

std::optional<Error> validate_region_fingerprint(const model::ObjectMetadata& metadata, std::uint64_t address,
                                                 std::uint64_t length) {
    if (metadata.fingerprint.empty()) return std::nullopt;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(address),
                                              static_cast<std::size_t>(length));
    return validate_payload_fingerprint(metadata, bytes);
}

runtime::Task<void> handle_track_committed(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpTrackCommitted);
    auto [metadata, ttl] = co_await read_metadata_or_end(stream, state, h, "track-committed metadata",
                                                         "remote-dram RPC track-committed metadata read failed");
    (void)ttl;
    if (auto err = validate_commit_metadata(metadata, h.object_id, h.segment_index, h.offset, h.size, state.node_id())) {
        state.metrics->remote_dram_bind_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC track-committed validation failed",
                         log::field("object_id", h.object_id), log::field("err", *err));
        send_status(*stream, h.opcode, kStatusRefused);
        co_return;
    }
    const SlotKey slot{h.offset, h.size, h.segment_index};
    if (auto err = co_await held_record_mismatch(state, slot, metadata.clone())) {
        // Never confirmed. The bytes bound under its id are not its object's, so they are
        // released; the range may have been another writer's reservation whose push is still
        // landing, so it sits out the pending quarantine. The record the writer committed names
        // them: it goes first. The writer withdraws it too on this answer, but a writer that
        // sends its TRACK after its put answered may be gone before it reads the answer. When
        // the removal fails the record may still name them: the slot stays, an ordinary entry
        // keyed by the record's key, so that eviction removes that record before the bytes.
        state.metrics->remote_dram_bind_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC track-committed record does not match the slot",
                         log::field("object_id", h.object_id), log::field("key", metadata.key),
                         log::field("err", *err));
        if (co_await remove_record_if_current(state, metadata.key, h.object_id)) {
            co_await cleanup_remote_slot(state, state.slot(h.segment_index, h.offset, h.size), h.object_id,
                                         state.pending_quarantine);
        } else {
            (void)co_await RemoteSlotLedger::confirm_committed(state.ledger, slot, h.object_id, metadata.key);
        }
        co_await update_remote_dram_gauges(state);
        send_status(*stream, h.opcode, kStatusRefused);
        co_return;
    }
    // Until now the slot was held unconfirmed, so no eviction took it before the writer's
    // record existed; one that took it later (or a release) means the record names bytes
    // this node no longer holds.
    if (!co_await confirm_hosted(state, slot, std::move(metadata))) {
        state.metrics->remote_dram_bind_failed_total.inc();
        send_status(*stream, h.opcode, kStatusRefused);
        co_return;
    }
    send_status(*stream, h.opcode, kStatusOk);
}

runtime::Task<void> handle_write_commit(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpWriteCommit);
    auto claim = co_await PendingClaim::take(state, h.segment_index, h.offset, h.size, h.object_id);
    auto [metadata, ttl] = co_await read_metadata_or_end(stream, state, h, "write-commit metadata",
                                                         "remote-dram RPC write-commit metadata read failed");
    if (!claim) {
        co_await skip_payload(stream, "write-commit payload", h.size, state.local_store.capacity());
        refuse_unreserved(*stream, state, h);
        co_return;
    }
    Bytes payload;
    std::optional<Error> failure;
    try {
        payload = co_await read_payload_with_timeout(stream, "write-commit payload", h.size, h.size);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        state.metrics->remote_dram_bind_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC write-commit payload read failed",
                         log::field("object_id", h.object_id), log::field("err", *failure));
        throw *failure;
    }
    if (auto err = validate_claimed_metadata(metadata, h, claim, state.node_id())) {
        co_await refuse_commit(stream, state, h, std::move(claim), "remote-dram RPC write-commit metadata validation failed",
                               *err);
        co_return;
    }
    if (auto err = validate_payload_fingerprint(metadata, payload)) {
        co_await refuse_fingerprint(stream, state, h, std::move(claim),
                                    "remote-dram RPC write-commit fingerprint validation failed", metadata.key, *err);
        co_return;
    }
    if (auto insert = co_await attempt(state.local_store.insert(h.object_id, h.offset, std::move(payload)))) {
        co_await refuse_commit(stream, state, h, std::move(claim), "remote-dram RPC write-commit insert failed", *insert);
        co_return;
    }
    co_await commit_and_reply(stream, state, h, std::move(claim), std::move(metadata), ttl,
                              "remote-dram RPC write-commit metadata commit failed");
}

runtime::Task<void> handle_pull_commit(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpPullCommit);
    auto claim = co_await PendingClaim::take(state, h.segment_index, h.offset, h.size, h.object_id);
    auto [metadata, ttl] = co_await read_metadata_or_end(stream, state, h, "pull-commit metadata",
                                                         "remote-dram RPC pull-commit metadata read failed");
    transport::TransportSource source;
    std::optional<Error> failure;
    try {
        source = co_await read_transport_source(stream, "pull-commit source");
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        state.metrics->remote_dram_bind_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC pull-commit source read failed",
                         log::field("object_id", h.object_id), log::field("err", *failure));
        throw *failure;
    }
    if (!claim) {
        refuse_unreserved(*stream, state, h);
        co_return;
    }
    if (auto err = validate_claimed_metadata(metadata, h, claim, state.node_id())) {
        co_await refuse_commit(stream, state, h, std::move(claim), "remote-dram RPC pull-commit metadata validation failed",
                               *err);
        co_return;
    }
    // A held claim names a range the allocator handed out, so it lies inside the arena; the
    // checks stay as the last guard of the address computed below.
    const auto arena = state.local_store.arena_ptr_len();
    if (h.size > kU64Max - h.offset) throw Error("pull-commit local arena offset overflow");
    if (h.offset + h.size > arena.len) {
        co_await PendingClaim::release(std::move(claim));
        send_status(*stream, h.opcode, kStatusRefused);
        co_return;
    }
    if (auto pull = co_await pull_into_slot(state, h, std::move(source), arena.ptr)) {
        co_await refuse_commit(stream, state, h, std::move(claim),
                               pull->zero_fill ? "remote-dram RPC pull-commit zero-fill failed"
                                               : "remote-dram RPC pull-commit transfer failed",
                               pull->error);
        co_return;
    }
    if (auto err = validate_region_fingerprint(metadata, arena.ptr + h.offset, h.size)) {
        co_await refuse_fingerprint(stream, state, h, std::move(claim),
                                    "remote-dram RPC pull-commit fingerprint validation failed", metadata.key, *err);
        co_return;
    }
    if (auto bind = co_await attempt(state.local_store.bind_object(h.object_id, h.offset, h.size))) {
        co_await refuse_commit(stream, state, h, std::move(claim), "remote-dram RPC pull-commit bind failed", *bind);
        co_return;
    }
    co_await commit_and_reply(stream, state, h, std::move(claim), std::move(metadata), ttl,
                              "remote-dram RPC pull-commit metadata commit failed");
}

}  // namespace kestrum::tier::cache_node
