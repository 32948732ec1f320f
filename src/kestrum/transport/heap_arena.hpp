#pragma once
// HeapArena: the local object arena's memory when it is not pinned. An anonymous private
// mapping (zero-filled, page-aligned, so every 4096-aligned offset is fit for direct I/O) with
// transparent huge pages requested, unmapped when the last owner lets go.
//
// The first touch of fresh anonymous memory is slow, so start_fault_in() has the blocking pool
// populate the pages ahead of the first writes, one chunk per job (each job posts the next, so
// a large arena never holds a pool thread for long), without delaying the caller and without
// changing a byte (writes that land meanwhile are kept). The jobs share ownership of the
// mapping and stop at the next chunk once the arena is destroyed, so they never touch unmapped
// memory and destruction never waits for them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrum::transport {

namespace detail {
struct HeapMapping;
}

class HeapArena {
public:
    // Maps `capacity` bytes (one page when 0, so the base is never null). Throws the
    // operating-system error with the context "failed to map a {}-byte local arena".
    static HeapArena map(std::uint64_t capacity);

    // No memory (base null).
    HeapArena() = default;
    HeapArena(HeapArena&&) noexcept = default;
    HeapArena& operator=(HeapArena&& o) noexcept;
    HeapArena(const HeapArena&) = delete;
    HeapArena& operator=(const HeapArena&) = delete;
    // Stops the fault-in job at its next chunk; the mapping goes with the job's share.
    ~HeapArena();

    std::uint8_t* base() const;
    std::uint64_t capacity() const;

    // Test seam: called by the fault-in job after each chunk with the bytes populated so far.
    using ChunkHook = std::function<void(std::uint64_t)>;
    // Posts the fault-in job to the blocking pool (at most once per arena; later calls do nothing).
    void start_fault_in(ChunkHook after_chunk = {});

    // Mappings of all heap arenas not yet unmapped (the fault-in job may hold one a little
    // longer than its arena).
    static std::uint64_t live_mappings();

private:
    explicit HeapArena(std::shared_ptr<detail::HeapMapping> mapping) : mapping_(std::move(mapping)) {}
    void stop();
    std::shared_ptr<detail::HeapMapping> mapping_;
};

// How many bytes the fault-in job populates between checks for a stop.
inline constexpr std::uint64_t kFaultInChunk = std::uint64_t{8} << 20;

}  // namespace kestrum::transport
