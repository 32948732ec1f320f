#pragma once
// HeapArena: the local object arena's memory when it is not pinned. An anonymous private
// mapping (zero-filled, page-aligned, so every 4096-aligned offset is fit for direct I/O) with
// transparent huge pages requested, unmapped when the last owner lets go.
//
// The first touch of fresh anonymous memory is slow, so start_fault_in() has a thread of its
// own populate the pages ahead of the first writes, without delaying the caller and without
// changing a byte (writes that land meanwhile are kept). Its own thread, not the blocking pool:
// every local get and put uses that pool, and a fault-in job stream in it made a get during
// the fault-in take two to four times as long as on a resident arena (about 1.1 to 1.5 times
// on a thread of its own). It works in small chunks, so it holds the memory-map lock only
// briefly at a time. The thread shares ownership of the mapping and stops at the next chunk
// once the arena is destroyed, so it never touches unmapped memory and destruction never
// waits for it.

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
    // Stops the fault-in thread at its next chunk; the mapping goes with the thread's share.
    ~HeapArena();

    std::uint8_t* base() const;
    std::uint64_t capacity() const;

    // Test seam: called by the fault-in thread after each chunk with the bytes populated so far.
    using ChunkHook = std::function<void(std::uint64_t)>;
    // Starts the fault-in thread (at most once per arena; later calls do nothing). Without a
    // thread to spare it does nothing: pages are then faulted in by their first write.
    void start_fault_in(ChunkHook after_chunk = {});

    // Mappings of all heap arenas not yet unmapped (the fault-in thread may hold one a little
    // longer than its arena).
    static std::uint64_t live_mappings();

private:
    explicit HeapArena(std::shared_ptr<detail::HeapMapping> mapping) : mapping_(std::move(mapping)) {}
    void stop();
    std::shared_ptr<detail::HeapMapping> mapping_;
};

// How many bytes the fault-in thread populates in one step, between checks for a stop. Small on
// purpose: a step holds the process's memory-map lock for reading, so anything that changes
// the mapping meanwhile (malloc growing or trimming a heap, a thread's stack, munmap) waits for
// the step's end, and every page fault after it waits behind that change. A step of one MiB
// takes well under a millisecond; with transparent huge pages every other step faults one huge
// page (2 MiB) in and the next finds it present.
inline constexpr std::uint64_t kFaultInChunk = std::uint64_t{1} << 20;

}  // namespace kestrum::transport
