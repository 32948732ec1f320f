#pragma once
// The object ids one client issues. An id is the client's base (bit 63 set, bits 32..62 from
// the FNV-1a hash of the client id) OR the low 32 bits of a per-client sequence. The sequence
// starts at a random 32-bit value: a process restarted under the same client id would
// otherwise issue the ids its previous incarnation wrote to Redis, and a compare-and-set on
// the object id could not tell the old record from the new one.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrum::client {

// 2^63 OR (fnv1a_64(client_id) << 32); only the low 31 bits of the hash reach the base.
std::uint64_t object_id_base(std::string_view client_id);

// A random 32-bit value from the operating system's entropy source.
std::uint32_t random_sequence_start();

class ObjectIdIssuer {
public:
    // The base of `client_id`, with the sequence starting at `first_sequence`.
    ObjectIdIssuer(std::uint64_t base, std::uint64_t first_sequence) : base_(base), seq_(first_sequence) {}

    std::uint64_t base() const { return base_; }
    // The next id; concurrent callers never get the same sequence value. The low half wraps
    // after 2^32 ids.
    std::uint64_t next() { return base_ | (seq_.fetch_add(1, std::memory_order_relaxed) & 0xffffffffULL); }

private:
    std::uint64_t base_;
    std::atomic<std::uint64_t> seq_;
};

}  // namespace kestrum::client
