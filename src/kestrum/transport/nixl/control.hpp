#pragma once
// The NIXL control channel: a small TCP protocol on which a peer asks a holder where an object
// lies (DESCRIBE) or marks it used (TOUCH). The bytes themselves never travel here: a reader
// learns the holder's agent metadata, the object's address and size, and then reads the memory
// with a one-sided NIXL transfer. Integers are unsigned 64-bit big-endian.
//   DESCRIBE 0x01 id(8) -> md_len(8) md(md_len) address(8) size(8); md_len all ones = not held
//   TOUCH    0x02 id(8) -> status(1): 0 told the store, 2 no store attached
// A connection carries any number of requests, each answered before the next is read; any
// other opcode ends it without a reply. The server applies no time limits; every client step
// (connect included) is bounded by KESTRUM_TRANSPORT_IO_TIMEOUT_MS on its own.
//
// The channel has no authentication: it is meant for a trusted cluster network.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/nixl/control_wire.hpp"
#include "kestrum/transport/nixl/state.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::nixl {

// The store that DESCRIBE and TOUCH serve, behind a lock of its own that is only ever held to
// copy the handle: attaching it and serving TOUCH never wait for a transfer that holds the main
// agent's state.
class StoreSlot {
public:
    void attach(LocalStore store);
    std::optional<LocalStore> get() const;

private:
    mutable std::mutex mu_;
    std::optional<LocalStore> store_;
};

// Handles the requests of one accepted connection until the peer closes between requests
// (success) or an error ends it.
runtime::Task<void> serve_control_conn(tcp::SocketPtr stream, std::shared_ptr<LockedState> main,
                                       std::shared_ptr<StoreSlot> store);
// Accepts connections for good, each served by its own task; an accept error is retried after a
// pause (tcp/accept_loop.hpp).
runtime::Task<void> control_accept_loop(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<LockedState> main,
                                        std::shared_ptr<StoreSlot> store);

// DESCRIBE of `object_id` at `endpoint`.
runtime::Task<ObjectDescriptor> fetch_descriptor(std::string endpoint, std::uint64_t object_id);
// TOUCH of `object_id` at `endpoint`; a status other than 0 is an error.
runtime::Task<void> touch_control(std::string endpoint, std::uint64_t object_id);

}  // namespace kestrum::transport::nixl
