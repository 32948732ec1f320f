/*
 * Turns errors thrown by a step into values, fills a slot from the writer's memory and answers
 * frames that name no reservation. The pull runs first and only the tail it left out goes through
 * attempt, so the caller can tell which of the two steps failed.
 */
#include "kestrum/tier/cache_node/frame_steps.hpp"

#include "kestrum/log/log.hpp"

namespace kestrum::tier::cache_node {

namespace asio = boost::asio;
using namespace remote_rpc;

runtime::Task<std::optional<Error>> attempt(runtime::Task<void> step) {
    try {
        // Only kestrum::Error becomes a value; an exception of another type still reaches the
        // caller.
        co_await std::move(step);
    } catch (const Error& e) {
        co_return e;
    }
    co_return std::nullopt;
}

runtime::Task<std::optional<PullFailure>> pull_into_slot(RemoteDramRpcState state, FrameHeader h,
                                                         transport::TransportSource source, std::uint64_t arena_base) {
    std::uint64_t pulled = 0;
    std::optional<Error> failure;
    try {
        pulled = co_await state.transport->pull_source_to_local(std::move(source.md), std::move(source.regions),
                                                                arena_base + h.offset, h.size);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) co_return PullFailure{false, std::move(*failure)};
    // With a size of 4096 and 3000 bytes pulled, the fill below zeroes 1096 bytes from h.offset +
    // 3000. A full pull returns here, which also keeps the unsigned subtraction from wrapping.
    if (pulled >= h.size) co_return std::nullopt;
    failure = co_await attempt(state.local_store.zero_fill_at_offset(h.offset + pulled, h.size - pulled));
    if (failure) co_return PullFailure{true, std::move(*failure)};
    co_return std::nullopt;
}

void refuse_unreserved(ServedStream& stream, const RemoteDramRpcState& state, const FrameHeader& header) {
    state.metrics->remote_dram_bind_failed_total.inc();
    KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC frame refused without a pending reservation",
                     log::field("frame", frame_name(header.opcode)),
                     log::field("object_id", header.object_id),
                     log::field("segment_index", header.segment_index), log::field("offset", header.offset),
                     log::field("size", header.size));
    send_status(stream, header.opcode, kStatusRefused);
}

}  // namespace kestrum::tier::cache_node
