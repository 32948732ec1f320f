#include "kestrum/transport/cuda/copy.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "kestrum/transport/streaming_copy.hpp"

namespace kestrum::transport::cuda {

namespace {

constexpr std::chrono::seconds kInitialBackoff{2};
constexpr std::chrono::seconds kMaxBackoff{60};

// The copy probe's retry schedule, behind one process-wide mutex.
struct MemcpyProbeState {
    std::optional<std::chrono::steady_clock::time_point> next_retry;
    std::uint64_t failures = 0;
    std::chrono::steady_clock::duration backoff = kInitialBackoff;
    bool poisoned = false;  // a failure escaped while the lock was held
    std::shared_ptr<runtime::TimeSource> time_source = runtime::system_time();
    std::mutex mu;
};

// Process-wide state lives until the process exits and is never destroyed, so that copies made
// while the process shuts down still find it.
MemcpyProbeState& probe_state() {
    static auto* state = new MemcpyProbeState();
    return *state;
}
std::atomic<bool> g_usable{false};

// The per-(device, stream key) copy streams: a stream, or the text of its failed creation.
struct StreamCache {
    std::map<std::pair<std::int32_t, std::uint64_t>, std::variant<CudaStream, std::string>> streams;
    bool poisoned = false;
    std::mutex mu;
};

StreamCache& stream_cache() {
    static auto* cache = new StreamCache();
    return *cache;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void plain_host_copy(std::span<const CopyEntry> entries, HostWrites host_writes) {
    // A store write's pieces are streamed or not together, by the length of the whole write: a
    // payload received in 64 KiB buffers lands in its slot as pieces of any length.
    std::size_t write_len = 0;
    if (host_writes == HostWrites::Streamed) {
        for (const auto& e : entries) write_len += static_cast<std::size_t>(e.len);
    }
    for (const auto& e : entries) {
        if (e.len == 0) continue;
        if (host_writes == HostWrites::Streamed) {
            copy_for_store(reinterpret_cast<void*>(e.dst), reinterpret_cast<const void*>(e.src), e.len, write_len);
        } else {
            std::memmove(reinterpret_cast<void*>(e.dst), reinterpret_cast<const void*>(e.src), e.len);
        }
    }
}

// Throws the refusal when `address` may be device memory.
void check_host_address(std::uint64_t address) {
    std::optional<std::pair<CudaMemoryType, std::int32_t>> kind;
    if (address != 0) kind = classify_pointer(address);
    if (!kind) {
        throw make_error(
            "cudaMemcpy is unavailable on this process and cudaPointerGetAttributes cannot classify {}; refusing "
            "to host-memcpy a possible device pointer",
            hex_address(address));
    }
    if (is_device_memory(kind->first)) {
        throw make_error(
            "cudaMemcpy is unavailable on this process and {} is CUDA {} memory on device {}; refusing to "
            "host-memcpy a device pointer",
            hex_address(address), memory_type_name(kind->first), std::max(kind->second, 0));
    }
}

// The probe, under the lock. Returns whether copies are now enabled.
bool probe_locked(MemcpyProbeState& probe, const CudartApi& api) {
    const auto now = probe.time_source->monotonic();
    if (probe.next_retry && now < *probe.next_retry) return false;
    unsigned char source = 0x5a;
    unsigned char destination = 0;
    const int status = api.cudaMemcpy(&destination, &source, 1, kCudaMemcpyDefault);
    if (status == 0) {
        g_usable.store(true);
        if (probe.failures > 0) {
            KESTRUM_LOG_INFO(kCudaLogTarget,
                             "cudaMemcpy probe recovered; CUDA copies re-enabled on this process",
                             log::field("failures", probe.failures));
        }
        return true;
    }
    probe.failures += 1;
    probe.next_retry = now + probe.backoff;
    const auto retry_in_secs = std::chrono::duration_cast<std::chrono::seconds>(probe.backoff).count();
    probe.backoff = std::min<std::chrono::steady_clock::duration>(2 * probe.backoff, kMaxBackoff);
    if (probe.failures == 1) {
        KESTRUM_LOG_WARN(
            kCudaLogTarget,
            "cudaMemcpy probe failed; CUDA copies are disabled until it recovers. Copies involving device "
            "pointers will be rejected, not silently degraded to host memcpy.",
            log::field("status", status), log::field("retry_in_secs", retry_in_secs));
    } else {
        KESTRUM_LOG_DEBUG(kCudaLogTarget, "cudaMemcpy probe still failing", log::field("status", status),
                          log::field("failures", probe.failures), log::field("retry_in_secs", retry_in_secs));
    }
    return false;
}

// The copy stream of (device, key); the calling thread is already current on `device`.
CudaStream copy_stream(const CudartApi& api, std::int32_t device, std::uint64_t stream_key) {
    if (!env::KESTRUM_CUDA_COPY_STREAM.get()) return nullptr;
    StreamCache& cache = stream_cache();
    std::lock_guard lock(cache.mu);
    if (cache.poisoned) throw Error("CUDA copy stream cache mutex poisoned");
    try {
        const auto key = std::pair{device, stream_key};
        auto it = cache.streams.find(key);
        if (it == cache.streams.end()) {
            CudaStream stream = nullptr;
            const int status = api.cudaStreamCreateWithFlags(&stream, 1);  // 1: non-blocking
            std::variant<CudaStream, std::string> created = stream;
            if (status != 0) created = fmt::format("cudaStreamCreateWithFlags failed with status {}", status);
            it = cache.streams.emplace(key, std::move(created)).first;
        }
        if (const auto* text = std::get_if<std::string>(&it->second)) throw Error(*text);
        return std::get<CudaStream>(it->second);
    } catch (const Error&) {
        throw;
    } catch (...) {
        cache.poisoned = true;
        throw;
    }
}

// Waits for what is already queued on `stream` (the calling thread is current on the stream's
// device). A batch that fails after queuing some copies calls this before it reports the
// failure: the caller gets no event, so it could otherwise free or reuse memory that the
// device is still writing. The stream wait comes first, since a failed event is the usual
// reason to be here; an event is the fall-back for a runtime without it. Failures are ignored.
void wait_for_queued(const CudartApi& api, CudaStream stream) {
    if (api.cudaStreamSynchronize && api.cudaStreamSynchronize(stream) == 0) return;
    CudaEvent event = nullptr;
    if (api.cudaEventCreateWithFlags(&event, 2) != 0 || event == nullptr) return;
    if (api.cudaEventRecord(event, stream) == 0) (void)api.cudaEventSynchronize(event);
    (void)api.cudaEventDestroy(event);
}

// record_copy_event behind copies already queued: when it fails, waits for those copies
// before passing the failure on.
CudaCopyEvent record_after_queued(const CudartApi& api, CudaStream stream) {
    try {
        return record_copy_event(api, stream);
    } catch (...) {
        wait_for_queued(api, stream);
        throw;
    }
}

// Step 6 of the batch core: one driver call for the whole batch. Returns the event, or none
// when the call is not available or failed (after logging the failure).
std::optional<CudaCopyEvent> try_batched_copy(const CudartApi& api, const std::vector<CopyEntry>& merged,
                                              CudaStream stream) {
    CuMemcpyBatchAsyncFn batch = cuda_driver_api();
    if (!batch) return std::nullopt;
    std::vector<std::uint64_t> dsts, srcs;
    std::vector<std::size_t> sizes;
    dsts.reserve(merged.size());
    srcs.reserve(merged.size());
    sizes.reserve(merged.size());
    for (const auto& e : merged) {
        dsts.push_back(e.dst);
        srcs.push_back(e.src);
        sizes.push_back(static_cast<std::size_t>(e.len));
    }
    CudaMemcpyAttributes attributes{};
    attributes.src_access_order = kCudaMemcpySrcAccessOrderAny;
    std::size_t attribute_indices[1] = {0};
    std::size_t failure_index = 0;
    const int status = batch(dsts.data(), srcs.data(), sizes.data(), merged.size(), &attributes,
                             attribute_indices, 1, &failure_index, stream);
    if (status == 0) return record_after_queued(api, stream);
    const Error err = make_error("cuMemcpyBatchAsync failed at index {} with status {}", failure_index, status);
    KESTRUM_LOG_WARN(kCudaLogTarget, "cuMemcpyBatchAsync failed; falling back to cudaMemcpyAsync loop",
                     log::field("err", err));
    return std::nullopt;
}

}  // namespace

// ---- CudaCopyEvent ------------------------------------------------------------------------

CudaCopyEvent::~CudaCopyEvent() {
    CudaEvent event = std::exchange(event_, nullptr);
    if (!event) return;
    if (const CudartApi* api = cudart_api()) (void)api->cudaEventDestroy(event);
}

CudaCopyEvent& CudaCopyEvent::operator=(CudaCopyEvent&& other) noexcept {
    if (this != &other) {
        CudaCopyEvent old(std::move(*this));
        event_ = std::exchange(other.event_, nullptr);
    }
    return *this;
}

bool CudaCopyEvent::is_complete() const {
    if (!event_) return true;
    const CudartApi& api = require_cudart_api();
    const int status = api.cudaEventQuery(event_);
    if (status == 0) return true;
    if (status == 600 || status == 34) return false;  // not ready yet
    throw make_error("cudaEventQuery failed with status {}", status);
}

void CudaCopyEvent::synchronize() const {
    if (!event_) return;
    const CudartApi& api = require_cudart_api();
    const int status = api.cudaEventSynchronize(event_);
    if (status != 0) throw make_error("cudaEventSynchronize failed with status {}", status);
}

CudaCopyEvent record_copy_event(const CudartApi& api, CudaStream stream) {
    CudaEvent event = nullptr;
    const int created = api.cudaEventCreateWithFlags(&event, 2);  // 2: timing disabled
    if (created != 0) throw make_error("cudaEventCreateWithFlags failed with status {}", created);
    // Checked before recording: a null handle must not reach the runtime.
    if (event == nullptr) throw Error("cudaEventCreateWithFlags returned null");
    const int recorded = api.cudaEventRecord(event, stream);
    if (recorded != 0) {
        (void)api.cudaEventDestroy(event);
        throw make_error("cudaEventRecord failed with status {}", recorded);
    }
    return CudaCopyEvent(event);
}

// ---- the gate and the host fall-back ------------------------------------------------------

const CudartApi* cudart_memcpy_api() {
    const CudartApi* api = cudart_api();
    if (!api) return nullptr;
    if (g_usable.load()) return api;
    if (!cuda_has_any_device()) return nullptr;
    MemcpyProbeState& probe = probe_state();
    std::lock_guard lock(probe.mu);
    if (probe.poisoned) return nullptr;
    if (g_usable.load()) return api;
    try {
        return probe_locked(probe, *api) ? api : nullptr;
    } catch (...) {
        probe.poisoned = true;
        return nullptr;
    }
}

void set_cuda_copy_time_source(std::shared_ptr<runtime::TimeSource> time_source) {
    MemcpyProbeState& probe = probe_state();
    std::lock_guard lock(probe.mu);
    probe.time_source = time_source ? std::move(time_source) : runtime::system_time();
}

void host_fallback_copy(std::span<const CopyEntry> entries, HostWrites host_writes) {
    if (cudart_api() == nullptr || !cuda_has_any_device()) {
        // No device exists, so no address can be device memory.
        plain_host_copy(entries, host_writes);
        return;
    }
    for (const auto& e : entries) {
        if (e.len == 0) continue;
        check_host_address(e.dst);
        check_host_address(e.src);
    }
    plain_host_copy(entries, host_writes);
}

// ---- copies -------------------------------------------------------------------------------

void copy_caller_aware(std::uint64_t dst, std::uint64_t src, std::uint64_t len) {
    if (len == 0) return;
    bool attached = false;
    if (src != 0) {
        if (auto kind = classify_pointer(src); kind && is_device_memory(kind->first)) {
            ensure_cuda_context(std::max(kind->second, 0));
            attached = true;
        }
    }
    if (!attached && dst != 0) {
        if (auto kind = classify_pointer(dst); kind && is_device_memory(kind->first)) {
            ensure_cuda_context(std::max(kind->second, 0));
        }
    }
    if (const CudartApi* api = cudart_memcpy_api()) {
        const int status = api->cudaMemcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src),
                                           static_cast<std::size_t>(len), kCudaMemcpyDefault);
        if (status != 0) {
            throw make_error("cudaMemcpy(dst={}, src={}, len={}) failed with status {}", hex_address(dst),
                             hex_address(src), len, status);
        }
        return;
    }
    const CopyEntry entry{dst, src, len};
    host_fallback_copy(std::span<const CopyEntry>(&entry, 1));
}

std::vector<CopyEntry> merge_copy_entries(std::span<const CopyEntry> entries) {
    std::vector<CopyEntry> merged;
    merged.reserve(entries.size());
    for (const auto& e : entries) {
        if (e.len == 0) continue;
        if (!merged.empty()) {
            CopyEntry& prev = merged.back();
            if (saturating_add(prev.dst, prev.len) == e.dst && saturating_add(prev.src, prev.len) == e.src) {
                prev.len += e.len;
                continue;
            }
        }
        merged.push_back(e);
    }
    return merged;
}

std::optional<CudaCopyEvent> copy_caller_aware_batch_impl_async_on_device(
    std::span<const CopyEntry> entries, bool source_order_any, std::optional<std::int32_t> device_id,
    std::uint64_t stream_key, HostWrites host_writes) {
    if (entries.empty()) return std::nullopt;
    // With no device, no address can be device memory and CUDA copies stay disabled: the host
    // fall-back takes the batch as the walk below would, without asking the runtime about every
    // address first (a runtime with no device to use answers each question with an error).
    if (!device_id && !cuda_has_any_device()) {
        host_fallback_copy(entries, host_writes);
        return std::nullopt;
    }
    const std::vector<CopyEntry> merged = merge_copy_entries(entries);
    // The host fall-back below is handed the entries as the caller gave them, not the merged
    // ones: it classifies only where each copy starts, and a merged copy that starts in host
    // memory may run on into device memory that happens to follow it.

    // The device: the one given, else the first device address of the batch, else (no device
    // memory involved) the system's device once CUDA copies are known to be enabled.
    const CudartApi* api = nullptr;
    bool gate_consulted = false;
    std::int32_t device = 0;
    if (device_id) {
        device = *device_id;
    } else {
        std::optional<std::int32_t> found;
        for (const auto& e : merged) {
            auto kind = classify_pointer(e.dst);
            if (!kind || !is_device_memory(kind->first)) kind = classify_pointer(e.src);
            if (kind && is_device_memory(kind->first)) {
                found = std::max(kind->second, 0);
                break;
            }
        }
        if (found) {
            device = *found;
        } else {
            api = cudart_memcpy_api();
            gate_consulted = true;
            if (!api) {
                host_fallback_copy(entries, host_writes);
                return std::nullopt;
            }
            if (auto own = kestrum_cuda_device()) device = *own;
            else if (auto current = current_cuda_device()) device = *current;
            else device = 0;
        }
    }

    ensure_cuda_context(device);
    if (!gate_consulted) api = cudart_memcpy_api();
    if (!api) {
        host_fallback_copy(entries, host_writes);
        return std::nullopt;
    }

    CudaStream stream = copy_stream(*api, device, stream_key);

    if (source_order_any && env::KESTRUM_CUDA_BATCH_MEMCPY.get() && merged.size() >= 2) {
        if (auto event = try_batched_copy(*api, merged, stream)) return event;
    }

    for (std::size_t i = 0; i < merged.size(); ++i) {
        const CopyEntry& e = merged[i];
        const int status = api->cudaMemcpyAsync(reinterpret_cast<void*>(e.dst), reinterpret_cast<const void*>(e.src),
                                                static_cast<std::size_t>(e.len), kCudaMemcpyDefault, stream);
        if (status != 0) {
            // Also when i == 0: a failed batched call before the loop may have queued some.
            wait_for_queued(*api, stream);
            throw make_error("cudaMemcpyAsync(dst={}, src={}, len={}) failed with status {}", hex_address(e.dst),
                             hex_address(e.src), e.len, status);
        }
    }
    return record_after_queued(*api, stream);
}

void copy_caller_aware_batch_impl(std::span<const CopyEntry> entries, bool source_order_any,
                                  HostWrites host_writes) {
    auto event = copy_caller_aware_batch_impl_async_on_device(entries, source_order_any, std::nullopt, 0, host_writes);
    if (!event) return;
    const CudartApi& api = require_cudart_api();
    const int status = api.cudaEventSynchronize(event->handle());
    // The event is destroyed when `event` goes out of scope, in both cases.
    if (status != 0) throw make_error("cudaEventSynchronize failed with status {}", status);
}

void copy_caller_aware_batch_src_order_any(std::span<const CopyEntry> entries) {
    copy_caller_aware_batch_impl(entries, true);
}

void copy_caller_aware_batch_into_store(std::span<const CopyEntry> entries) {
    copy_caller_aware_batch_impl(entries, true, HostWrites::Streamed);
}

std::optional<CudaCopyEvent> copy_caller_aware_batch_on_device_async(std::span<const CopyEntry> entries,
                                                                     std::int32_t device_id) {
    return copy_caller_aware_batch_impl_async_on_device(entries, false, device_id, 0);
}

std::optional<CudaCopyEvent> copy_caller_aware_batch_src_order_any_async(std::span<const CopyEntry> entries) {
    return copy_caller_aware_batch_impl_async_on_device(entries, true, std::nullopt, 0);
}

std::optional<CudaCopyEvent> copy_caller_aware_batch_on_device_stream_src_order_any_async(
    std::span<const CopyEntry> entries, std::int32_t device_id, std::uint64_t stream_key) {
    return copy_caller_aware_batch_impl_async_on_device(entries, true, device_id, stream_key);
}

// ---- fingerprint sample -------------------------------------------------------------------

std::vector<std::uint8_t> sample_caller_regions(std::span<const CallerRegion> regions, std::uint64_t total_length,
                                                std::uint64_t sample_bytes) {
    const auto windows = model::fingerprint_windows(total_length, sample_bytes);
    if (windows.empty()) return {};
    std::uint64_t sample_len = 0;
    for (const auto& w : windows) sample_len += w.length;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(sample_len), 0);
    const auto out_base = reinterpret_cast<std::uint64_t>(out.data());

    std::vector<CopyEntry> entries;
    entries.reserve(windows.size());  // one each when a window lies in one region
    std::uint64_t position = 0;  // where the current window starts in `out`
    for (const auto& w : windows) {
        const std::uint64_t window_end = w.offset + w.length;
        std::uint64_t region_start = 0;
        for (const auto& [address, length] : regions) {
            const std::uint64_t region_end = saturating_add(region_start, length);
            const std::uint64_t overlap_start = std::max(w.offset, region_start);
            const std::uint64_t overlap_end = std::min(window_end, region_end);
            if (overlap_start < overlap_end) {
                entries.push_back(CopyEntry{out_base + position + (overlap_start - w.offset),
                                            address + (overlap_start - region_start), overlap_end - overlap_start});
            }
            if (region_end >= window_end) break;
            region_start = region_end;
        }
        position += w.length;
    }
    copy_caller_aware_batch_impl(entries, false);
    return out;
}

}  // namespace kestrum::transport::cuda
