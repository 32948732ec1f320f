#include "kestrum/transport/heap_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "kestrum/error/error.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::transport {

namespace {

constexpr std::string_view kTarget = "kestrum::transport::heap_arena";
// A transparent huge page. Arenas of at least this size are mapped on a boundary of it, so
// the kernel can back the whole range with huge pages.
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

std::atomic<std::uint64_t> g_live_mappings{0};

std::uint64_t page_size() {
    static const auto size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Maps `len` bytes (a page multiple) starting on an `align` boundary by mapping more and
// cutting off the excess on both sides.
void* map_aligned(std::uint64_t len, std::uint64_t align) {
    const std::uint64_t extra = align > page_size() ? align : 0;
    void* raw = ::mmap(nullptr, len + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    if (extra == 0) return raw;
    const auto start = reinterpret_cast<std::uint64_t>(raw);
    const auto aligned = round_up(start, align);
    if (aligned > start) ::munmap(raw, aligned - start);
    const auto tail = start + len + extra - (aligned + len);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    return reinterpret_cast<void*>(aligned);
}

// Makes every page of [p, p + len) present and writable without changing its bytes. Returns 0
// or the errno value of the failure.
int populate(std::uint8_t* p, std::uint64_t len) {
    if (::madvise(p, len, MADV_POPULATE_WRITE) != 0) {
        int err = errno;
        if (err != EINVAL) return err;
        // A kernel without MADV_POPULATE_WRITE: the writes below fault each page in.
    }
    // Each page is also written once from this thread. Under a hypervisor that shadows the
    // guest's page tables, a page the kernel populated still faults (in the hypervisor) on its
    // first access from user space, and that fault would otherwise land in the first put's copy
    // (a fresh arena took 0.4 GiB/s on small pages there, against 17 GiB/s once touched). An
    // atomic add of zero leaves a byte that a concurrent write stores unchanged.
    for (std::uint64_t off = 0; off < len; off += page_size()) {
        __atomic_fetch_add(p + off, std::uint8_t{0}, __ATOMIC_RELAXED);
    }
    return 0;
}

}  // namespace

namespace detail {

// The mapping, shared by its arena and the fault-in job; unmapped with the last share.
struct HeapMapping {
    std::uint8_t* base = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t mapped = 0;  // capacity rounded up to pages, at least one page
    std::atomic<bool> stopped{false};
    std::atomic<bool> fault_in_started{false};

    ~HeapMapping() {
        if (base) {
            ::munmap(base, mapped);
            g_live_mappings.fetch_sub(1, std::memory_order_relaxed);
        }
    }
};

}  // namespace detail

HeapArena HeapArena::map(std::uint64_t capacity) {
    auto mapping = std::make_shared<detail::HeapMapping>();
    const std::uint64_t mapped = round_up(capacity > 0 ? capacity : 1, page_size());
    const auto what = [capacity] { return fmt::format("failed to map a {}-byte local arena", capacity); };
    if (mapped < capacity) throw os_error(ENOMEM).context(what());
    void* p = map_aligned(mapped, mapped >= kHugePage ? kHugePage : page_size());
    if (!p) throw last_os_error().context(what());
    mapping->base = static_cast<std::uint8_t*>(p);
    mapping->capacity = capacity;
    mapping->mapped = mapped;
    g_live_mappings.fetch_add(1, std::memory_order_relaxed);
    // Only a request: without transparent huge pages the arena works the same, on small pages.
    (void)::madvise(p, mapped, MADV_HUGEPAGE);
    return HeapArena(std::move(mapping));
}

HeapArena& HeapArena::operator=(HeapArena&& o) noexcept {
    if (this != &o) {
        stop();
        mapping_ = std::move(o.mapping_);
    }
    return *this;
}

HeapArena::~HeapArena() { stop(); }

void HeapArena::stop() {
    if (mapping_) mapping_->stopped.store(true, std::memory_order_relaxed);
    mapping_.reset();
}

std::uint8_t* HeapArena::base() const { return mapping_ ? mapping_->base : nullptr; }

std::uint64_t HeapArena::capacity() const { return mapping_ ? mapping_->capacity : 0; }

std::uint64_t HeapArena::live_mappings() { return g_live_mappings.load(std::memory_order_relaxed); }

namespace {

// Populates the mapping chunk by chunk until it is done, the arena is dropped, or a chunk fails.
void fault_in_all(const std::shared_ptr<detail::HeapMapping>& mapping, const HeapArena::ChunkHook& after_chunk) {
    for (std::uint64_t done = 0; done < mapping->mapped;) {
        if (mapping->stopped.load(std::memory_order_relaxed)) return;
        const std::uint64_t n = std::min(kFaultInChunk, mapping->mapped - done);
        if (int err = populate(mapping->base + done, n); err != 0) {
            // Not fatal: pages left out are faulted in by their first write instead.
            KESTRUM_LOG_DEBUG(kTarget, "local arena fault-in stopped", log::field("done", done),
                              log::field("err", os_error(err)));
            return;
        }
        done += n;
        if (after_chunk) after_chunk(done);
    }
}

}  // namespace

void HeapArena::start_fault_in(ChunkHook after_chunk) {
    if (!mapping_ || mapping_->fault_in_started.exchange(true)) return;
    try {
        std::thread([mapping = mapping_, hook = std::move(after_chunk)] {
            runtime::set_thread_name("kestrum-faultin");
            fault_in_all(mapping, hook);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to spare: pages are faulted in by their first write instead.
        KESTRUM_LOG_DEBUG(kTarget, "local arena fault-in not started", log::field("err", std::string(e.what())));
    }
}

}  // namespace kestrum::transport
