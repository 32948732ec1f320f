/*
 * Chooses the GPU that the system's own threads work on, makes threads current on it, and asks the
 * runtime what kind of memory an address belongs to. The choice is a process-wide recorded ordinal
 * if there is one, else the KESTRUM_CUDA_DEVICE setting; capturing can also adopt the device of
 * the calling thread and record it. Binding applies the choice to one thread and remembers it in a
 * thread-local, which attaching a context on another GPU updates too. Binding does nothing while
 * no device is chosen, so capture or set one first. Without a CUDA runtime, the queries come back
 * empty or false and binding has no effect.
 */
#include "kestrum/transport/cuda/device.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/text.hpp"

namespace kestrum::transport::cuda {

namespace {

// The device recorded for the system's own threads; -1: none.
std::atomic<std::int32_t> g_recorded_device{-1};

// The device this thread was last made current on; -1: not bound.
thread_local std::int32_t t_bound_device = -1;

// Foreign devices already reported by ensure_cuda_context (never destroyed).
struct ReportedDevices {
    // Guards devices, which may be searched and extended by several threads at once.
    std::mutex mu;
    std::vector<std::int32_t> devices;
};
ReportedDevices& reported_devices() {
    static auto* reported = new ReportedDevices();
    return *reported;
}

}  // namespace

namespace {

// Compares characters directly, so the result does not depend on the process locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The result is a view into the caller's text, which must outlive it; text made only of blanks
// gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Parses a signed 32-bit decimal number with an optional leading sign. Returns the number,
// or sets `err` to what is wrong with the text.
std::optional<std::int32_t> parse_i32(std::string_view text, std::string& err) {
    if (text.empty()) {
        err = "cannot parse integer from empty string";
        return std::nullopt;
    }
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A lone sign is reported as an invalid digit, not as an empty string.
    if (digits.empty()) {
        err = "invalid digit found in string";
        return std::nullopt;
    }
    std::int64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            err = "invalid digit found in string";
            return std::nullopt;
        }
        // After an overflow the digits are no longer added up, which keeps value within 64 bits,
        // but the loop still checks them: 99999999999x is reported as an invalid digit, not as too
        // large.
        if (!overflow) {
            value = value * 10 + (c - '0');
            // The limit is one above the largest positive result because the sign is applied
            // later. 2147483648 passes here, is accepted as -2147483648 with a minus sign, and is
            // refused by the check after the loop without one.
            if (value > 2147483648LL) overflow = true;
        }
    }
    if (negative) value = -value;
    if (overflow || value > 2147483647LL) {
        err = negative ? "number too small to fit in target type" : "number too large to fit in target type";
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

namespace {

std::optional<std::int32_t> read_env_cuda_device() {
    const char* raw = std::getenv("KESTRUM_CUDA_DEVICE");
    if (!raw) return std::nullopt;
    const std::string_view value(raw);
    // Text that fails this check is ignored without a log line, unlike the two cases below.
    if (!is_valid_utf8(value)) return std::nullopt;
    std::string err;
    auto parsed = parse_i32(trim(value), err);
    if (!parsed) {
        KESTRUM_LOG_WARN(kCudaLogTarget, "failed to parse KESTRUM_CUDA_DEVICE; ignoring",
                         log::field("value", value), log::field("err", err));
        return std::nullopt;
    }
    // Negative ordinals are refused here as in set_kestrum_cuda_device, because -1 stands for no
    // device in both g_recorded_device and t_bound_device.
    if (*parsed < 0) {
        KESTRUM_LOG_WARN(kCudaLogTarget, "KESTRUM_CUDA_DEVICE must be non-negative; ignoring",
                         log::field("device_id", *parsed));
        return std::nullopt;
    }
    return parsed;
}

// A missing runtime, a failing count query and a count of zero all give false, so callers cannot
// tell them apart.
bool compute_has_any_device() {
    const CudartApi* api = cudart_api();
    if (!api) return false;
    int count = 0;
    const int status = api->cudaGetDeviceCount(&count);
    if (status != 0) {
        KESTRUM_LOG_DEBUG(kCudaLogTarget,
                          "cudaGetDeviceCount failed; treating this process as having no CUDA device",
                          log::field("status", status));
        return false;
    }
    return count > 0;
}

// Reports, once per device, a context attached on a GPU that is not the system's own.
void report_foreign_context(std::int32_t device_id, std::int32_t own_device) {
    bool first = false;
    try {
        ReportedDevices& reported = reported_devices();
        std::lock_guard lock(reported.mu);
        if (std::find(reported.devices.begin(), reported.devices.end(), device_id) == reported.devices.end()) {
            reported.devices.push_back(device_id);
            first = true;
        }
    } catch (...) {
        return;  // the list cannot be consulted: skip the report
    }
    // Logs after the lock is released, so other threads do not wait on the log call. Only the
    // thread that added the device to the list sees first as true.
    if (first) {
        KESTRUM_LOG_WARN(
            kCudaLogTarget,
            "attaching a CUDA context on a GPU this process does not own; this costs ~600MB there",
            log::field("device_id", device_id), log::field("own_device", own_device));
    }
}

}  // namespace

// The switch has no default case, so a compiler with switch warnings can point out an enumerator
// added later; a value outside the enumeration falls through to Unknown.
std::string_view memory_type_name(CudaMemoryType type) {
    switch (type) {
        case CudaMemoryType::Unregistered: return "Unregistered";
        case CudaMemoryType::Host: return "Host";
        case CudaMemoryType::Device: return "Device";
        case CudaMemoryType::Managed: return "Managed";
    }
    return "Unknown";
}

// The first answer holds for the life of the process, including a false caused by a failed query.
bool cuda_has_any_device() {
    static const bool has_device = compute_has_any_device();
    return has_device;
}

// The environment is read once: later changes to the variable have no effect, and its warnings
// appear at most once.
std::optional<std::int32_t> env_cuda_device() {
    static const std::optional<std::int32_t> device = read_env_cuda_device();
    return device;
}

// Never asks the runtime, so an empty result means only that nothing was recorded or set;
// capture_kestrum_cuda_device goes one step further.
std::optional<std::int32_t> kestrum_cuda_device() {
    const std::int32_t recorded = g_recorded_device.load();
    if (recorded != -1) return recorded;
    return env_cuda_device();
}

void set_kestrum_cuda_device(std::int32_t device_id) {
    if (device_id < 0) {
        KESTRUM_LOG_WARN(kCudaLogTarget, "ignoring negative Kestrum CUDA device id",
                         log::field("device_id", device_id));
        return;
    }
    // The exchange stores the new device and fetches the old one in a single step, so a repeated
    // call with the same device logs nothing. Threads already bound elsewhere move at their next
    // bind_thread_cuda_device call.
    const std::int32_t previous = g_recorded_device.exchange(device_id);
    if (previous != device_id) {
        KESTRUM_LOG_DEBUG(kCudaLogTarget, "recorded CUDA device for Kestrum-owned threads",
                          log::field("device_id", device_id), log::field("previous", previous));
    }
}

// cudaGetDevice answers for the calling thread, so when nothing is recorded or set, the thread
// that calls this decides the device for the whole system. A device taken from the environment is
// returned without being recorded, as kestrum_cuda_device finds it there anyway.
std::optional<std::int32_t> capture_kestrum_cuda_device() {
    const std::int32_t recorded = g_recorded_device.load();
    if (recorded != -1) return recorded;
    if (auto setting = env_cuda_device()) return setting;
    const CudartApi* api = cudart_api();
    if (!api) return std::nullopt;
    int device = 0;
    const int status = api->cudaGetDevice(&device);
    if (status != 0) {
        KESTRUM_LOG_DEBUG(kCudaLogTarget,
                          "cudaGetDevice failed; Kestrum threads keep the CUDA runtime's default device",
                          log::field("status", status));
        return std::nullopt;
    }
    set_kestrum_cuda_device(device);
    return device;
}

void bind_thread_cuda_device() {
    const auto device = kestrum_cuda_device();
    if (!device) return;
    // Saves a runtime call when the thread is already there. With device 2 chosen, the first call
    // binds and stores 2 and the next returns here; after ensure_cuda_context(5) the record says
    // 5, so the following call switches back to 2.
    if (*device == t_bound_device) return;
    const CudartApi* api = cudart_api();
    if (!api) return;
    const int status = api->cudaSetDevice(*device);
    if (status == 0) {
        t_bound_device = *device;
    } else {
        // t_bound_device keeps its old value on failure, so the next call tries again.
        KESTRUM_LOG_WARN(kCudaLogTarget,
                         "cudaSetDevice failed while binding a Kestrum thread; CUDA work from this thread "
                         "may fall back to device 0",
                         log::field("device_id", *device), log::field("status", status));
    }
}

std::int32_t thread_bound_cuda_device() { return t_bound_device; }

// Asks the runtime where the calling thread is now, ignoring the recorded device and the
// environment setting.
std::optional<std::int32_t> current_cuda_device() {
    const CudartApi* api = cudart_api();
    if (!api) return std::nullopt;
    int device = 0;
    const int status = api->cudaGetDevice(&device);
    if (status != 0) {
        KESTRUM_LOG_WARN(
            kCudaLogTarget,
            "cudaGetDevice failed; pinned arena allocation will use the process default NUMA policy",
            log::field("status", status));
        return std::nullopt;
    }
    return device;
}

// Leaves the calling thread current on device_id and does not restore the earlier device; a system
// thread returns to its own with bind_thread_cuda_device.
void ensure_cuda_context(std::int32_t device_id) {
    if (auto own = kestrum_cuda_device(); own && *own != device_id) report_foreign_context(device_id, *own);
    const CudartApi* api = cudart_api();
    if (!api) return;
    // Once the thread is current on device_id its bound record must say so: otherwise a later
    // bind_thread_cuda_device believes the thread is still on the system's device, does
    // nothing, and the thread's next work lands on the wrong GPU.
    if (api->cudaSetDevice(device_id) == 0) t_bound_device = device_id;
    (void)api->cudaFree(nullptr);  // creates the device's primary context when missing
}

// An empty result means the kind of memory is unknown, not that it is host memory: it covers a
// missing runtime, a failed query and an unexpected type. Callers must handle it separately from
// Host.
std::optional<std::pair<CudaMemoryType, std::int32_t>> classify_pointer(std::uint64_t address) {
    const CudartApi* api = cudart_api();
    if (!api) return std::nullopt;
    CudaPointerAttributes attributes{};
    const int status = api->cudaPointerGetAttributes(&attributes, reinterpret_cast<const void*>(address));
    if (status != 0) return std::nullopt;
    // Checked before the cast, so a type such as 4 gives an empty result instead of a value that
    // names no enumerator.
    if (attributes.memory_type < 0 || attributes.memory_type >= 4) return std::nullopt;
    return std::pair{static_cast<CudaMemoryType>(attributes.memory_type), attributes.device};
}

}  // namespace kestrum::transport::cuda
