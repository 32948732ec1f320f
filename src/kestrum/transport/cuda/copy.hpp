#pragma once
// Caller-aware copies: move bytes between addresses that may lie in host memory or in GPU
// memory, without knowing in advance which. Every copy into or out of a caller's region goes
// through here; a plain memcpy to a device address would crash the process.
//
// CUDA copies are used once the copy gate has seen one successful probe copy; until then (no
// runtime, no device, or a failing probe) copies are plain host copies, and when the runtime and
// a device exist but the probe fails, a host copy is made only when every address classifies as
// host memory (nothing is copied otherwise). Batches merge adjacent copies, run on a cached
// non-blocking stream per (device, stream key), may use the driver's batched copy call, and
// finish with one completion event. Errors are thrown as kestrum::Error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/runtime/clock.hpp"
#include "kestrum/transport/cuda/cudart.hpp"

namespace kestrum::transport::cuda {

// One copy: `len` bytes from `src` to `dst` (plain addresses in this process).
struct CopyEntry {
    std::uint64_t dst = 0;
    std::uint64_t src = 0;
    std::uint64_t len = 0;
    bool operator==(const CopyEntry&) const = default;
};

// The completion marker of an asynchronous batch: a runtime event recorded behind the queued
// copies, or empty. Not copyable; destroying it destroys the event without waiting.
class CudaCopyEvent {
public:
    CudaCopyEvent() = default;
    explicit CudaCopyEvent(CudaEvent event) : event_(event) {}
    ~CudaCopyEvent();
    CudaCopyEvent(CudaCopyEvent&& other) noexcept : event_(std::exchange(other.event_, nullptr)) {}
    CudaCopyEvent& operator=(CudaCopyEvent&& other) noexcept;
    CudaCopyEvent(const CudaCopyEvent&) = delete;
    CudaCopyEvent& operator=(const CudaCopyEvent&) = delete;

    // Non-blocking: true once every copy queued before the event has finished (an empty event
    // is complete). Throws on a runtime failure.
    bool is_complete() const;
    // Blocks until every copy queued before the event has finished. Throws on failure.
    void synchronize() const;

    // The runtime event handle; null when empty.
    CudaEvent handle() const { return event_; }

private:
    CudaEvent event_ = nullptr;
};

// The gate of every CUDA copy: the runtime table once a probe copy has succeeded, else null
// (no runtime, no device, probe failing or waiting for its next retry).
const CudartApi* cudart_memcpy_api();

// Synchronous single copy. Throws kestrum::Error on failure.
void copy_caller_aware(std::uint64_t dst, std::uint64_t src, std::uint64_t len);

// How a host copy writes its destination: through the cache, or (a destination nobody reads
// again soon: a put's slot in the store's arena) past it, see streaming_copy.hpp.
enum class HostWrites { Cached, Streamed };

// Synchronous batch: the batch core without a device and with stream key 0, then waits for it.
void copy_caller_aware_batch_impl(std::span<const CopyEntry> entries, bool source_order_any,
                                  HostWrites host_writes = HostWrites::Cached);

// Synchronous batch whose sources may be read in any order. Throws kestrum::Error.
void copy_caller_aware_batch_src_order_any(std::span<const CopyEntry> entries);
// The same into the store's arena: copies made on the host stream their large entries.
void copy_caller_aware_batch_into_store(std::span<const CopyEntry> entries);

// The asynchronous forms return none when nothing was queued (the copies are already done,
// e.g. on the host), or an event that completes when every queued copy has finished.

// Batch on the given device's copy stream (key 0).
std::optional<CudaCopyEvent> copy_caller_aware_batch_on_device_async(std::span<const CopyEntry> entries,
                                                                     std::int32_t device_id);
// Batch whose sources may be read in any order; device chosen from the addresses.
std::optional<CudaCopyEvent> copy_caller_aware_batch_src_order_any_async(std::span<const CopyEntry> entries);
// Batch on the given device and stream key, sources in any order.
std::optional<CudaCopyEvent> copy_caller_aware_batch_on_device_stream_src_order_any_async(
    std::span<const CopyEntry> entries, std::int32_t device_id, std::uint64_t stream_key);
// The batch core.
std::optional<CudaCopyEvent> copy_caller_aware_batch_impl_async_on_device(
    std::span<const CopyEntry> entries, bool source_order_any, std::optional<std::int32_t> device_id,
    std::uint64_t stream_key, HostWrites host_writes = HostWrites::Cached);

// The host-memory copy used when CUDA copies are not enabled. Refuses (and copies nothing)
// when any address may be device memory.
void host_fallback_copy(std::span<const CopyEntry> entries, HostWrites host_writes = HostWrites::Cached);

// Creates a completion event and records it on `stream`.
CudaCopyEvent record_copy_event(const CudartApi& api, CudaStream stream);

// Drops zero-length entries and joins entries contiguous in both destination and source.
std::vector<CopyEntry> merge_copy_entries(std::span<const CopyEntry> entries);

// One caller region: (address, length).
using CallerRegion = std::pair<std::uint64_t, std::uint64_t>;

// The content-fingerprint sample of a payload held in scattered caller regions (host or
// device memory), read as one byte stream of `total_length` bytes: the same bytes as
// model::payload_fingerprint of the joined payload. Window bytes no region covers stay zero.
std::vector<std::uint8_t> sample_caller_regions(std::span<const CallerRegion> regions, std::uint64_t total_length,
                                                std::uint64_t sample_bytes);

// Test seam: the clock the copy gate reads for its retry instants (default: the system clock).
void set_cuda_copy_time_source(std::shared_ptr<runtime::TimeSource> time_source);

}  // namespace kestrum::transport::cuda
