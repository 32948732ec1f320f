/*
 * Allocates page-locked host memory, on the GPU's own NUMA node where that can be arranged. The
 * path runs from the device to its PCI bus id, to the node sysfs lists for it, to that node's free
 * memory, and then to an allocation made while the thread's memory policy is bound to the node. A
 * step that yields no answer leads to a plain allocation, except that unknown free memory still
 * lets the bind be tried. The policy belongs to the calling thread, so bind, allocation and
 * restore must run on one thread. The sysfs root is shared by the process and guarded by a mutex.
 */
#include "kestrum/transport/cuda/pinned_host_arena.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "kestrum/transport/cuda/text.hpp"

namespace kestrum::transport::cuda {

namespace {

// Node masks cover nodes 0 to 1023, held as 16 words of 64 bits.
constexpr unsigned long kMaxNumaNodes = 1024;
constexpr int kMpolDefault = 0;
constexpr int kMpolBind = 2;
using NodeMask = std::array<unsigned long, kMaxNumaNodes / 64>;

// Guards g_sysfs_root; readers take a copy under the lock and build their paths after releasing
// it.
std::mutex g_sysfs_mu;
std::string g_sysfs_root = "/sys";

// An operating-system error as text: "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The whole file, or the operating-system error text.
std::optional<std::string> read_file(const std::string& path, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = os_error_text(errno);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        // One read may return only part of the file, so the loop goes on until a read returns 0; a
        // read interrupted by a signal is tried again.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = os_error_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Text with every byte of an ill-formed UTF-8 sequence shown as U+FFFD.
std::string lossy_utf8(std::string text) {
    if (is_valid_utf8(text)) return text;
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

// Accepts decimal digits with an optional leading plus; empty text, any other character or a value
// above 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
        // of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Saturates instead of wrapping: 16 KiB gives 16384, and a count above max / 1024 gives the
// maximum. A wrapped value could make a node look short of memory.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return kib > max / 1024 ? max : kib * 1024;
}

// With a null address and flags 0 the kernel reports the calling thread's own policy. Like the
// setter below, it returns -1 and sets errno on failure.
long sys_get_mempolicy(int* mode, unsigned long* mask, unsigned long maxnode) {
    return ::syscall(SYS_get_mempolicy, mode, mask, maxnode, nullptr, 0UL);
}

long sys_set_mempolicy(int mode, const unsigned long* mask, unsigned long maxnode) {
    return ::syscall(SYS_set_mempolicy, mode, mask, maxnode);
}

// Holds the calling thread's previous memory policy and puts it back when destroyed.
class NumaPolicyGuard {
public:
    // Binds the calling thread's allocations to `node`; throws on failure (nothing changed).
    static NumaPolicyGuard bind(std::int32_t node) {
        // The sign is tested first, since a negative node cast to unsigned would become huge. The
        // range check also keeps the mask index below within its 16 words.
        if (node < 0 || static_cast<unsigned long>(node) >= kMaxNumaNodes)
            throw make_error("NUMA node {} is outside supported mask", node);
        // The guard stays unarmed until the new policy is in force, so a throw before that
        // destroys it without touching the thread's policy.
        NumaPolicyGuard guard;
        if (sys_get_mempolicy(&guard.saved_mode_, guard.saved_mask_.data(), kMaxNumaNodes) != 0)
            throw Error(os_error_text(errno));
        NodeMask mask{};
        // Sets the single bit of the node: node 70 is bit 6 of word 1.
        mask[static_cast<std::size_t>(node) / 64] = 1UL << (static_cast<unsigned>(node) % 64);
        if (sys_set_mempolicy(kMpolBind, mask.data(), kMaxNumaNodes) != 0) throw Error(os_error_text(errno));
        guard.armed_ = true;
        return guard;
    }

    // The source is disarmed so that only one object puts the policy back; otherwise the temporary
    // moved into the caller's optional would undo the bind as it is destroyed.
    NumaPolicyGuard(NumaPolicyGuard&& o) noexcept
        : saved_mask_(o.saved_mask_), saved_mode_(o.saved_mode_), armed_(o.armed_) {
        o.armed_ = false;
    }
    NumaPolicyGuard& operator=(NumaPolicyGuard&&) = delete;
    ~NumaPolicyGuard() { restore(); }

    // Runs at most once per guard, because it disarms first. An explicit call therefore leaves the
    // destructor nothing to do. It must run on the thread that was bound.
    void restore() {
        if (!armed_) return;
        armed_ = false;
        // The default policy takes no nodes, so it is set with a null mask; any other mode gets
        // its saved mask back.
        const long rc = saved_mode_ == kMpolDefault ? sys_set_mempolicy(kMpolDefault, nullptr, 0)
                                                    : sys_set_mempolicy(saved_mode_, saved_mask_.data(), kMaxNumaNodes);
        // Only logged, since this also runs from the destructor, where throwing would end the
        // process. The thread then keeps the bound policy.
        if (rc != 0) {
            KESTRUM_LOG_WARN(kCudaLogTarget,
                             "failed to restore NUMA memory policy after pinned arena allocation",
                             log::field("err", os_error_text(errno)));
        }
    }

private:
    NumaPolicyGuard() = default;
    NodeMask saved_mask_{};
    int saved_mode_ = 0;
    bool armed_ = false;
};

// The fields every placement line carries.
struct Placement {
    std::int32_t device;
    std::string pci_bus_id;
    std::int32_t node;
    std::size_t size;

    std::vector<log::Field> fields(std::initializer_list<log::Field> more = {}) const {
        std::vector<log::Field> f{log::field("device_id", device), log::field("pci_bus_id", pci_bus_id),
                                  log::field("numa_node", node), log::field("requested_bytes", size)};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }
    void warn(std::string_view message, std::initializer_list<log::Field> more = {}) const {
        log::emit(log::Level::warn, kCudaLogTarget, message, fields(more));
    }
    // Takes the complete field list, unlike warn, which adds its extras to the common fields
    // itself.
    void debug(std::string_view message, std::vector<log::Field> f) const {
        if (log::enabled(log::Level::debug, kCudaLogTarget)) log::emit(log::Level::debug, kCudaLogTarget, message, f);
    }
};

constexpr std::string_view kWithoutBinding =
    "allocated CUDA pinned host arena without single-NUMA binding; memory may span NUMA nodes";

// Makes up to two attempts: one under the bind, then one without it. Too little free memory or a
// failed bind skips the first. Only a failure of an unbound allocation reaches the caller.
PinnedHostArena allocate_pinned_host_arena_on_numa(std::size_t size, const Placement& at,
                                                   const std::optional<NumaNodeMemoryInfo>& info) {
    // Unknown memory figures do not stop the bind; the retry below covers a node that turns out to
    // be full.
    if (!info) {
        at.warn("could not read GPU-local NUMA node memory info before pinned arena allocation");
    } else if (info->free_bytes < size) {
        at.warn(
            "GPU-local NUMA node does not have enough free memory for pinned arena; allocating without single-node "
            "NUMA bind",
            {log::field("node_mem_total_bytes", info->total_bytes), log::field("node_mem_free_bytes", info->free_bytes)});
        // A strict bind cannot borrow pages from other nodes, so a node known to be too small is
        // not tried. Free memory equal to the size still counts as enough.
        auto arena = allocate_plain_pinned(size);
        at.warn(kWithoutBinding);
        return arena;
    }
    auto mem_fields = [&] {
        return info ? at.fields({log::field("node_mem_total_bytes", info->total_bytes),
                                 log::field("node_mem_free_bytes", info->free_bytes)})
                    : at.fields();
    };
    at.debug("allocating CUDA pinned host arena on GPU-local NUMA node", mem_fields());

    // Declared outside the try blocks so that the same guard serves both the success path and the
    // failure path.
    std::optional<NumaPolicyGuard> guard;
    try {
        guard.emplace(NumaPolicyGuard::bind(at.node));
    } catch (const Error& e) {
        at.warn("failed to bind pinned arena allocation to GPU-local NUMA node; allocating without single-node NUMA "
                "bind",
                {log::field("err", e)});
        auto arena = allocate_plain_pinned(size);
        at.warn(kWithoutBinding);
        return arena;
    }
    try {
        auto arena = allocate_plain_pinned(size);
        at.debug("allocated CUDA pinned host arena on GPU-local NUMA node", at.fields());
        // Page-locked memory already has its physical pages, so the thread can return to its
        // former policy without moving the block.
        guard->restore();
        return arena;
    } catch (const Error& e) {
        at.warn("CUDA pinned arena allocation failed under single-node NUMA bind; retrying without NUMA bind",
                {log::field("err", e)});
        // The policy must be back before the retry, or the second attempt would face the same node
        // limit as the first.
        guard->restore();
    }
    // Outside any try block, so a second failure goes to the caller as the real error.
    auto arena = allocate_plain_pinned(size);
    at.warn("allocated CUDA pinned host arena after NUMA-bind retry; memory may span NUMA nodes");
    return arena;
}

// The arena on the GPU's own NUMA node where it can be found and bound; any other machine
// gets a plain allocation. Failures are thrown.
PinnedHostArena allocate_near_gpu(std::size_t size) {
    // The system's recorded or configured device comes first; the thread's current device is asked
    // for only when there is none.
    auto device = kestrum_cuda_device();
    if (!device) device = current_cuda_device();
    if (!device) return allocate_plain_pinned(size);
    // The reason for a missing node has already been logged by the step that failed, so the plain
    // allocation here adds no warning.
    auto located = gpu_local_numa_node(*device);
    if (!located) return allocate_plain_pinned(size);
    const Placement at{*device, located->first, located->second, size};
    return allocate_pinned_host_arena_on_numa(size, at, numa_node_memory_info(located->second));
}

}  // namespace

// ---- the arena ----

Result<PinnedHostArena> try_allocate_plain_pinned(std::size_t size) {
    // A missing runtime, a non-zero status and a null pointer each become an error value, so an
    // arena built here always has a non-null base.
    const CudartApi* api = cudart_api();
    if (!api) return cudart_load_error();
    void* p = nullptr;
    const int status = api->cudaHostAlloc(&p, size, 0);
    if (status != 0) return make_error("cudaHostAlloc failed with status {} for {} bytes", status, size);
    if (!p) return make_error("cudaHostAlloc returned null for {} bytes", size);
    return PinnedHostArena(static_cast<std::uint8_t*>(p), size);
}

PinnedHostArena allocate_plain_pinned(std::size_t size) { return try_allocate_plain_pinned(size).value(); }

Result<PinnedHostArena> PinnedHostArena::try_create(std::size_t size) {
    if (!cudart_api()) return cudart_load_error();
    // Puts the thread on the system's device before allocating, so the block is not made under
    // whichever device the thread used last.
    bind_thread_cuda_device();
    // The plain allocation, the answer on a machine with the runtime but no device, reports
    // its failure without an exception; the NUMA placement throws.
    if (!env::KESTRUM_NUMA_AWARE_PINNED_ALLOC.get()) return try_allocate_plain_pinned(size);
    // Turns the exceptions of the placement path into the error value this function promises.
    // Other exception types pass through.
    try {
        return allocate_near_gpu(size);
    } catch (const Error& e) {
        return e;
    }
}

PinnedHostArena PinnedHostArena::create(std::size_t size) { return try_create(size).value(); }

// Takes over the other block and leaves the source empty. The self-assignment test matters:
// without it the block would move into the temporary and be freed, leaving this arena empty.
PinnedHostArena& PinnedHostArena::operator=(PinnedHostArena&& o) noexcept {
    if (this != &o) {
        // Holds the block owned so far and frees it at the end of this scope.
        PinnedHostArena old(std::move(*this));
        base_ = o.base_;
        len_ = o.len_;
        o.base_ = nullptr;
        o.len_ = 0;
    }
    return *this;
}

PinnedHostArena::~PinnedHostArena() {
    // A moved-from arena has a null base and frees nothing.
    if (!base_) return;
    if (const CudartApi* api = cudart_api()) api->cudaFreeHost(base_);  // status ignored
}

// ---- NUMA steps ----

void set_sysfs_root(std::string root) {
    std::lock_guard lock(g_sysfs_mu);
    g_sysfs_root = std::move(root);
}

std::string sysfs_root() {
    std::lock_guard lock(g_sysfs_mu);
    return g_sysfs_root;
}

std::optional<std::string> cuda_device_pci_bus_id(std::int32_t device) {
    const CudartApi* api = cudart_api();
    if (!api) return std::nullopt;
    char buf[32] = {};
    const int status = api->cudaDeviceGetPCIBusId(buf, static_cast<int>(sizeof buf), device);
    if (status != 0) {
        KESTRUM_LOG_WARN(
            kCudaLogTarget,
            "cudaDeviceGetPCIBusId failed; pinned arena allocation will use the process default NUMA policy",
            log::field("device_id", device), log::field("status", status));
        return std::nullopt;
    }
    // The zeroed buffer and the bounded length keep the read inside 32 bytes even if no terminator
    // was written.
    std::string text = lossy_utf8(std::string(buf, strnlen(buf, sizeof buf)));
    // Sysfs names its PCI directories in lower case, so "0000:3B:00.0" must become "0000:3b:00.0"
    // for the path lookup to match.
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An empty id would build a path that names no device, so it is stopped here with a clearer
    // warning.
    if (text.empty()) {
        KESTRUM_LOG_WARN(
            kCudaLogTarget,
            "cudaDeviceGetPCIBusId returned an empty bus id; pinned arena allocation will use the process "
            "default NUMA policy",
            log::field("device_id", device));
        return std::nullopt;
    }
    return text;
}

std::optional<std::int32_t> pci_device_numa_node(const std::string& pci_bus_id) {
    const std::string path = fmt::format("{}/bus/pci/devices/{}/numa_node", sysfs_root(), pci_bus_id);
    std::string err;
    auto text = read_file(path, err);
    if (!text) {
        KESTRUM_LOG_WARN(kCudaLogTarget, "failed to read PCI NUMA node", log::field("pci_bus_id", pci_bus_id),
                         log::field("path", path), log::field("err", err));
        return std::nullopt;
    }
    // Sysfs ends the number with a newline, which the parser would reject if it were not trimmed
    // off.
    auto node = parse_i32(trim(*text), err);
    if (!node) {
        KESTRUM_LOG_WARN(kCudaLogTarget, "failed to parse PCI NUMA node",
                         log::field("pci_bus_id", pci_bus_id), log::field("path", path),
                         log::field("err", err));
        return std::nullopt;
    }
    return node;
}

std::optional<std::pair<std::string, std::int32_t>> gpu_local_numa_node(std::int32_t device) {
    auto bus_id = cuda_device_pci_bus_id(device);
    if (!bus_id) return std::nullopt;
    auto node = pci_device_numa_node(*bus_id);
    if (!node) return std::nullopt;
    // The kernel writes -1 when it knows no node for the device. That parses as a number, so it
    // has to be filtered out before it is used as a node.
    if (*node < 0) {
        KESTRUM_LOG_WARN(kCudaLogTarget,
                         "GPU PCI device reports no NUMA node; pinned arena allocation will use the process "
                         "default policy",
                         log::field("device_id", device), log::field("pci_bus_id", *bus_id),
                         log::field("numa_node", *node));
        return std::nullopt;
    }
    return std::make_pair(*bus_id, *node);
}

// Scans the node's meminfo line by line. "Node 0 MemTotal: 65536 kB" splits into five fields; the
// third is the key and the fourth the amount, giving 67108864 bytes.
std::optional<NumaNodeMemoryInfo> numa_node_memory_info(std::int32_t node) {
    const std::string path = fmt::format("{}/devices/system/node/node{}/meminfo", sysfs_root(), node);
    std::string err;
    auto text = read_file(path, err);
    if (!text) {
        KESTRUM_LOG_WARN(kCudaLogTarget, "failed to read NUMA node memory info", log::field("node", node),
                         log::field("path", path), log::field("err", err));
        return std::nullopt;
    }
    std::optional<std::uint64_t> total, free;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Without a newline the length is npos, so the last line is taken whole and the loop then
        // ends.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // Short lines and amounts that are not numbers are skipped rather than failing the whole
        // file.
        if (fields.size() < 4) continue;
        auto kib = parse_u64(fields[3]);
        if (!kib) continue;
        if (fields[2] == "MemTotal:") total = kib_to_bytes(*kib);
        else if (fields[2] == "MemFree:") free = kib_to_bytes(*kib);
    }
    // Both figures are required, so a caller never sees a default 0 in place of a missing one.
    if (!total || !free) return std::nullopt;
    return NumaNodeMemoryInfo{*total, *free};
}

}  // namespace kestrum::transport::cuda
