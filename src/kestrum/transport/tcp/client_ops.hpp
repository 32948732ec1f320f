#pragma once
// The client side of the TCP data plane: each operation is one request/reply exchange on a
// pooled connection (or a fresh one), within one deadline of KESTRUM_TRANSPORT_IO_TIMEOUT_MS
// for the whole operation. The request goes out in one write. A reply is read straight into
// the caller's regions (which must be host memory here) or, for read(), into the vector it
// returns, whose growth follows the bytes that arrive (a length announced by a peer never sizes
// an allocation by itself). A pooled connection found dead before use is replaced; one that
// fails before any byte of the request went out is replaced once by a fresh connection. READ
// and TOUCH, which may safely be asked twice, take a pooled connection without looking at it
// first and are sent once more (on a connection looked at, or a fresh one) when the peer turns
// out to have closed it before any byte of the reply. A connection goes back to the pool only
// after a complete, accepted reply.
//
// Each operation shares the pool by handle and never refers to the transport object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"
#include "kestrum/transport/tcp/connection_pool.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::tcp::client {

using PoolPtr = std::shared_ptr<ConnectionPool>;

// Which part of an object a read into regions wants, and how a too-small destination is named.
struct ReplyShape {
    enum class Kind { WholeIntoOne, WholeScattered, Range };
    Kind kind = Kind::WholeScattered;
    std::uint64_t range_offset = 0;
    std::uint64_t range_len = 0;

    static ReplyShape whole_into_one() { return {Kind::WholeIntoOne, 0, 0}; }
    static ReplyShape whole_scattered() { return {Kind::WholeScattered, 0, 0}; }
    static ReplyShape range(std::uint64_t offset, std::uint64_t len) { return {Kind::Range, offset, len}; }
};

runtime::Task<Bytes> read(PoolPtr pool, std::string endpoint, std::uint64_t object_id);
// Reads the object (or its range) into `regions` in order; returns the object length (the range
// length for a range). Nothing beyond those bytes of the regions is written.
runtime::Task<std::uint64_t> read_into(PoolPtr pool, std::string endpoint, std::uint64_t object_id,
                                       std::vector<MemRegion> regions, ReplyShape shape);
runtime::Task<void> write_at(PoolPtr pool, std::string endpoint, std::uint64_t offset, Bytes bytes);
// Sends host `sources` packed from the start and zero padding up to `stored_size`, with no
// staging copy.
runtime::Task<void> write_gathered_at(PoolPtr pool, std::string endpoint, std::uint64_t offset,
                                      std::vector<MemRegion> sources, std::uint64_t stored_size);
runtime::Task<void> touch(PoolPtr pool, std::string endpoint, std::uint64_t object_id);

// Pipelined exchanges: the frames of a batch go back to back on one connection, then their
// replies are read in order; each frame sent and each reply read gets a whole limit.
// WRITE_ATs, each as write_gathered_at sends it: per write none or its error. A write whose
// sources do not fit is not sent; a refusal fails its write alone (the server may then close
// the connection, failing the writes after it); a connection lost fails every write not
// answered by then, and is dropped.
runtime::Task<std::vector<std::optional<Error>>> write_gathered_at_many(PoolPtr pool, std::string endpoint,
                                                                       std::vector<GatherWrite> writes);
// READs, each answered into its regions: per read the bytes as read_into gives them, or its
// error. A reply the read cannot take (not held, too large, a range outside the object) fails
// that read alone; a connection lost fails the read in progress and every later one.
runtime::Task<std::vector<Result<std::uint64_t>>> read_many_into(PoolPtr pool, std::string endpoint,
                                                                std::vector<ScatterRead> reads);
// TOUCHes in one write, then their statuses.
runtime::Task<std::vector<std::optional<Error>>> touch_many(PoolPtr pool, std::string endpoint,
                                                           std::vector<std::uint64_t> object_ids);

}  // namespace kestrum::transport::tcp::client
