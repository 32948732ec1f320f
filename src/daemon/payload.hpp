#pragma once
// Payload: the bytes of one payload field, as pieces of memory read in place. A received
// request's payload is a run of pieces of the gRPC message buffer it arrived in; an answer's
// payload is the buffer the read filled. The payload shares ownership of whatever holds its
// pieces (`keep`), so copies are cheap and every copy keeps the bytes valid; nothing in it is
// ever written through. An answer's payload may lie in the arena itself, lent for the send
// (arena_loan.hpp): it then names the loan it is lent under.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/transport/region.hpp"

namespace kestrum::daemon {

class ArenaLoan;

using Bytes = std::vector<std::uint8_t>;
using Piece = std::span<const std::uint8_t>;

class Payload {
public:
    Payload() = default;
    // Takes over an owned buffer (one piece).
    Payload(Bytes bytes);  // NOLINT(google-explicit-constructor): a buffer is a payload
    // Pieces that `keep` holds in memory; empty pieces are dropped.
    Payload(std::vector<Piece> pieces, std::shared_ptr<const void> keep);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // What holds the pieces in memory.
    const std::shared_ptr<const void>& keep() const { return keep_; }
    // For bytes lent from the arena: the loan they are lent under (also what keeps them); else
    // null.
    const std::shared_ptr<ArenaLoan>& loan() const { return loan_; }
    void set_loan(std::shared_ptr<ArenaLoan> loan) { loan_ = std::move(loan); }
    // Whether what keeps the bytes already counts them among the answers not yet sent
    // (unsent_answers.hpp), so that the answer sending them does not count them again.
    bool counted() const { return counted_; }
    void set_counted() { counted_ = true; }

    // The pieces as memory regions of this process, in order.
    std::vector<transport::MemRegion> regions() const;

    // Copies bytes [offset, offset + dst.size()) of the payload to `dst`; bytes past the end
    // of the payload read as zeros.
    void copy_out(std::size_t offset, std::span<std::uint8_t> dst) const;
    // The payload as one owned buffer of `size` bytes (at least size()), zero-filled after it.
    Bytes to_bytes(std::size_t size) const;

    // Equal contents.
    bool operator==(const Payload& other) const;

private:
    std::vector<Piece> pieces_;
    std::shared_ptr<const void> keep_;
    std::size_t size_ = 0;
    std::shared_ptr<ArenaLoan> loan_;
    bool counted_ = false;
};

}  // namespace kestrum::daemon
