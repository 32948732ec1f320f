// A fake CUDA runtime for tests, built as libcudart.so and found through LD_LIBRARY_PATH.
//
// Device memory is simulated in host memory: each device allocation is a memfd mapped twice,
// once without any access rights (the address handed out, so a plain host memcpy onto it
// crashes as it would on a real GPU) and once readable and writable (the backing that the fake's
// own copy functions use). The pointer query recognises device, managed and pinned host
// allocations; any other address reads as unregistered host memory.
//
// Asynchronous copies are queued per stream and run when an event behind them or the stream is
// synchronised (or at once with FAKE_CUDA_DEFER_ASYNC=0), so tests see whether callers really
// wait. With FAKE_CUDA_SYNC_BLOCKS=1 a synchronisation does not run the copies itself: it
// blocks until the test runs them (fake_cuda_run_all_streams), so a test controls when a wait
// ends and can do other work while a caller is blocked; such a wait gives up with status 999
// after 60 s, so a test that forgets to release it fails instead of hanging.
//
// Knobs: every knob NAME starts from the environment variable FAKE_CUDA_<NAME> (or its default)
// and can be changed at run time with fake_cuda_set(). For each runtime symbol S:
//   S_STATUS     status returned by every call (0: behave normally)
//   S_FAIL_AT    the n-th call (1-based) returns S_FAIL_STATUS (default 999)
//   S_FAIL_FROM  every call from the n-th on returns S_FAIL_STATUS
// Other knobs: DEVICE_COUNT (1), CURRENT_DEVICE (0, a new thread's device), DEFER_ASYNC (1),
// SYNC_BLOCKS (0),
// NOT_READY_STATUS (600, what cudaEventQuery answers while copies are pending),
// POINTER_TYPE_OVERRIDE (-1: none; otherwise the memory type every query reports),
// HOST_ALLOC_NULL, IPC_OPEN_NULL, EVENT_CREATE_NULL (1: succeed with a null result),
// FAKE_CUDA_PCI_BUS_ID (text, default "0000:3B:00.0").
// Recorded knobs: LAST_HOST_ALLOC_FLAGS, LAST_HOST_ALLOC_BYTES, LAST_HOST_ALLOC_TID (the calling
// thread's id), and HOST_ALLOC_POLICY_MODE_<n>,
// the calling thread's memory-policy mode (get_mempolicy) at the n-th cudaHostAlloc call.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- knobs and call counters -----------------------------------------------------------------

std::mutex g_knob_mu;
std::map<std::string, long long> g_knobs;
std::map<std::string, long long> g_calls;
std::string g_pci_bus_id;
bool g_pci_bus_id_set = false;

long long knob_default(const std::string& name) {
    if (name == "DEVICE_COUNT") return 1;
    if (name == "DEFER_ASYNC") return 1;
    if (name == "NOT_READY_STATUS") return 600;
    if (name == "POINTER_TYPE_OVERRIDE") return -1;
    if (name.size() > 12 && name.compare(name.size() - 12, 12, "_FAIL_STATUS") == 0) return 999;
    return 0;
}

long long knob_locked(const std::string& name) {
    auto it = g_knobs.find(name);
    if (it != g_knobs.end()) return it->second;
    long long value = knob_default(name);
    if (const char* env = std::getenv(("FAKE_CUDA_" + name).c_str())) value = std::strtoll(env, nullptr, 10);
    g_knobs.emplace(name, value);
    return value;
}

long long knob(const std::string& name) {
    std::lock_guard lock(g_knob_mu);
    return knob_locked(name);
}

// Counts a call of `symbol` and returns the status injected for it (0: behave normally).
int injected(const char* symbol) {
    std::lock_guard lock(g_knob_mu);
    const std::string s(symbol);
    const long long n = ++g_calls[s];
    if (long long st = knob_locked(s + "_STATUS"); st != 0) return static_cast<int>(st);
    const long long at = knob_locked(s + "_FAIL_AT");
    const long long from = knob_locked(s + "_FAIL_FROM");
    if ((at != 0 && n == at) || (from != 0 && n >= from)) return static_cast<int>(knob_locked(s + "_FAIL_STATUS"));
    return 0;
}

// ---- memory ----------------------------------------------------------------------------------

enum Kind { kHost = 1, kDevice = 2, kManaged = 3 };

struct Alloc {
    std::uintptr_t base = 0;  // the address callers see
    std::size_t len = 0;
    Kind kind = kHost;
    int device = 0;
    unsigned char* backing = nullptr;  // readable/writable view (device memory only)
    int memfd = -1;
    std::uint64_t id = 0;
    bool ipc_alias = false;  // a mapping made by cudaIpcOpenMemHandle
};

std::recursive_mutex g_mu;
std::map<std::uintptr_t, Alloc> g_allocs;  // by base
std::uint64_t g_next_alloc_id = 1;
long long g_live_host_allocs = 0;
std::map<int, long long> g_contexts;

// The calling thread's device lives in a pthread key, not in a thread_local: this library is
// loaded with dlopen, so a thread_local would be dynamic TLS, which LeakSanitizer scans at exit
// and crashes on with this glibc. A key's slot lives in the thread's own descriptor; it holds
// the device + 1, so a new thread reads 0 ("not chosen yet") and starts on CURRENT_DEVICE.
pthread_key_t device_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, nullptr) != 0) std::abort();
        return k;
    }();
    return key;
}

void set_thread_device(int device) {
    pthread_setspecific(device_key(), reinterpret_cast<void*>(static_cast<std::intptr_t>(device) + 1));
}

int thread_device() {
    const auto slot = reinterpret_cast<std::intptr_t>(pthread_getspecific(device_key()));
    if (slot != 0) return static_cast<int>(slot - 1);
    const int device = static_cast<int>(knob("CURRENT_DEVICE"));
    set_thread_device(device);
    return device;
}

const Alloc* find_alloc(std::uintptr_t address) {
    auto it = g_allocs.upper_bound(address);
    if (it == g_allocs.begin()) return nullptr;
    --it;
    const Alloc& a = it->second;
    if (address >= a.base && address < a.base + (a.len ? a.len : 1)) return &a;
    return nullptr;
}

// The host pointer that stands for [address, address + len), or null when the range starts in
// an allocation and runs past its end.
unsigned char* translate(std::uintptr_t address, std::size_t len, bool& ok) {
    ok = true;
    const Alloc* a = find_alloc(address);
    if (!a) return reinterpret_cast<unsigned char*>(address);
    if (address + len > a->base + a->len) {
        ok = false;
        return nullptr;
    }
    if (a->kind == kDevice) return a->backing + (address - a->base);
    return reinterpret_cast<unsigned char*>(address);
}

void* map_device_alloc(std::size_t len, int device, Kind kind) {
    std::lock_guard lock(g_mu);
    const std::size_t size = len ? len : 1;
    Alloc a;
    a.len = len;
    a.kind = kind;
    a.device = device;
    a.id = g_next_alloc_id++;
    if (kind == kManaged) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        a.base = reinterpret_cast<std::uintptr_t>(p);
    } else {
        a.memfd = memfd_create("fake-cuda-device", 0);
        if (a.memfd < 0 || ftruncate(a.memfd, static_cast<off_t>(size)) != 0) return nullptr;
        void* backing = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, a.memfd, 0);
        void* visible = mmap(nullptr, size, PROT_NONE, MAP_SHARED, a.memfd, 0);
        if (backing == MAP_FAILED || visible == MAP_FAILED) return nullptr;
        a.backing = static_cast<unsigned char*>(backing);
        a.base = reinterpret_cast<std::uintptr_t>(visible);
    }
    g_allocs[a.base] = a;
    return reinterpret_cast<void*>(a.base);
}

int free_device_alloc(void* ptr) {
    std::lock_guard lock(g_mu);
    auto it = g_allocs.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == g_allocs.end() || it->second.kind == kHost || it->second.ipc_alias) return 1;
    Alloc a = it->second;
    g_allocs.erase(it);
    const std::size_t size = a.len ? a.len : 1;
    munmap(reinterpret_cast<void*>(a.base), size);
    if (a.backing) munmap(a.backing, size);
    if (a.memfd >= 0) close(a.memfd);
    return 0;
}

// ---- streams and events ----------------------------------------------------------------------

struct Op {
    unsigned char* dst;
    const unsigned char* src;
    std::size_t len;
};

struct Stream {
    int device = 0;
    unsigned flags = 0;
    std::deque<Op> pending;
    long long enqueued = 0;
    long long done = 0;
};

struct Event {
    unsigned flags = 0;
    Stream* stream = nullptr;
    long long target = 0;
};

Stream g_default_stream;
std::vector<Stream*> g_streams = {&g_default_stream};  // every stream ever created; never freed
long long g_live_events = 0;
// Signalled whenever queued copies run; blocked synchronisations (SYNC_BLOCKS) wait on it.
std::condition_variable_any g_copies_ran;
long long g_sync_waiters = 0;

Stream* resolve(void* stream) { return stream ? static_cast<Stream*>(stream) : &g_default_stream; }

void run_until(Stream* s, long long target) {
    bool ran = false;
    while (s->done < target && !s->pending.empty()) {
        Op op = s->pending.front();
        s->pending.pop_front();
        std::memmove(op.dst, op.src, op.len);
        ++s->done;
        ran = true;
    }
    if (ran) g_copies_ran.notify_all();
}

// Completes a synchronisation up to `target` on `s`: runs the copies itself, or, with
// SYNC_BLOCKS, waits (bounded) until the test has run them. Called with g_mu held once.
int synchronize_until(std::unique_lock<std::recursive_mutex>& lock, Stream* s, long long target) {
    if (knob("SYNC_BLOCKS") == 0) {
        run_until(s, target);
        return 0;
    }
    ++g_sync_waiters;
    const bool done = g_copies_ran.wait_for(lock, std::chrono::seconds(60), [&] { return s->done >= target; });
    --g_sync_waiters;
    return done ? 0 : 999;
}

int enqueue(void* stream, std::uintptr_t dst, std::uintptr_t src, std::size_t len) {
    std::lock_guard lock(g_mu);
    bool ok_dst = false, ok_src = false;
    unsigned char* d = translate(dst, len, ok_dst);
    unsigned char* s = translate(src, len, ok_src);
    if (!ok_dst || !ok_src) return 1;
    Stream* st = resolve(stream);
    st->pending.push_back(Op{d, s, len});
    ++st->enqueued;
    if (knob("DEFER_ASYNC") == 0) run_until(st, st->enqueued);
    return 0;
}

}  // namespace

// ---- the runtime entry points -------------------------------------------------------------------

FAKE_EXPORT int cudaGetDeviceCount(int* count) {
    if (int st = injected("cudaGetDeviceCount")) return st;
    *count = static_cast<int>(knob("DEVICE_COUNT"));
    return 0;
}

FAKE_EXPORT int cudaGetDevice(int* device) {
    if (int st = injected("cudaGetDevice")) return st;
    *device = thread_device();
    return 0;
}

FAKE_EXPORT int cudaSetDevice(int device) {
    if (int st = injected("cudaSetDevice")) return st;
    if (device < 0 || device >= knob("DEVICE_COUNT")) return 101;  // invalid device
    set_thread_device(device);
    return 0;
}

FAKE_EXPORT int cudaFree(void* ptr) {
    if (int st = injected("cudaFree")) return st;
    if (!ptr) {
        std::lock_guard lock(g_mu);
        ++g_contexts[thread_device()];
        return 0;
    }
    return free_device_alloc(ptr);
}

FAKE_EXPORT int cudaMalloc(void** ptr, std::size_t size) {
    if (int st = injected("cudaMalloc")) return st;
    *ptr = map_device_alloc(size, thread_device(), kDevice);
    return *ptr ? 0 : 2;
}

FAKE_EXPORT int cudaMallocManaged(void** ptr, std::size_t size, unsigned /*flags*/) {
    if (int st = injected("cudaMallocManaged")) return st;
    *ptr = map_device_alloc(size, thread_device(), kManaged);
    return *ptr ? 0 : 2;
}

FAKE_EXPORT int cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
    {
        int mode = -1;
        unsigned long mask[16] = {};
        if (::syscall(SYS_get_mempolicy, &mode, mask, 1024UL, nullptr, 0UL) != 0) mode = -1;
        std::lock_guard lock(g_knob_mu);
        g_knobs["HOST_ALLOC_POLICY_MODE_" + std::to_string(g_calls["cudaHostAlloc"] + 1)] = mode;
    }
    if (int st = injected("cudaHostAlloc")) return st;
    {
        std::lock_guard lock(g_knob_mu);
        g_knobs["LAST_HOST_ALLOC_FLAGS"] = flags;
        g_knobs["LAST_HOST_ALLOC_BYTES"] = static_cast<long long>(size);
        g_knobs["LAST_HOST_ALLOC_TID"] = static_cast<long long>(::syscall(SYS_gettid));
    }
    if (knob("HOST_ALLOC_NULL")) {
        *ptr = nullptr;
        return 0;
    }
    void* p = std::aligned_alloc(4096, ((size ? size : 1) + 4095) / 4096 * 4096);
    if (!p) return 2;  // out of memory
    std::lock_guard lock(g_mu);
    Alloc a;
    a.base = reinterpret_cast<std::uintptr_t>(p);
    a.len = size;
    a.kind = kHost;
    a.device = 0;
    a.id = g_next_alloc_id++;
    g_allocs[a.base] = a;
    ++g_live_host_allocs;
    *ptr = p;
    return 0;
}

FAKE_EXPORT int cudaFreeHost(void* ptr) {
    if (int st = injected("cudaFreeHost")) return st;
    std::lock_guard lock(g_mu);
    auto it = g_allocs.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == g_allocs.end() || it->second.kind != kHost) return 1;
    g_allocs.erase(it);
    --g_live_host_allocs;
    std::free(ptr);
    return 0;
}

FAKE_EXPORT int cudaMemcpy(void* dst, const void* src, std::size_t count, int kind) {
    if (int st = injected("cudaMemcpy")) return st;
    if (kind != 4) return 21;  // invalid direction: the system always passes "default"
    std::lock_guard lock(g_mu);
    bool ok_dst = false, ok_src = false;
    unsigned char* d = translate(reinterpret_cast<std::uintptr_t>(dst), count, ok_dst);
    unsigned char* s = translate(reinterpret_cast<std::uintptr_t>(src), count, ok_src);
    if (!ok_dst || !ok_src) return 1;
    std::memmove(d, s, count);
    return 0;
}

FAKE_EXPORT int cudaMemcpyAsync(void* dst, const void* src, std::size_t count, int kind, void* stream) {
    if (int st = injected("cudaMemcpyAsync")) return st;
    if (kind != 4) return 21;
    return enqueue(stream, reinterpret_cast<std::uintptr_t>(dst), reinterpret_cast<std::uintptr_t>(src), count);
}

FAKE_EXPORT int cudaPointerGetAttributes(void* attributes, const void* ptr) {
    if (int st = injected("cudaPointerGetAttributes")) return st;
    struct Attrs {
        std::int32_t type;
        std::int32_t device;
        void* device_pointer;
        void* host_pointer;
    };
    auto* out = static_cast<Attrs*>(attributes);
    std::lock_guard lock(g_mu);
    const Alloc* a = find_alloc(reinterpret_cast<std::uintptr_t>(ptr));
    if (!a) {
        *out = Attrs{0, -2, nullptr, const_cast<void*>(ptr)};  // unregistered host memory
    } else {
        *out = Attrs{a->kind, a->device, const_cast<void*>(ptr), a->kind == kDevice ? nullptr : const_cast<void*>(ptr)};
    }
    if (long long t = knob("POINTER_TYPE_OVERRIDE"); t >= 0) out->type = static_cast<std::int32_t>(t);
    return 0;
}

FAKE_EXPORT int cudaDeviceGetPCIBusId(char* bus_id, int len, int device) {
    if (int st = injected("cudaDeviceGetPCIBusId")) return st;
    if (device < 0 || device >= knob("DEVICE_COUNT")) return 101;
    std::string text;
    {
        std::lock_guard lock(g_knob_mu);
        if (!g_pci_bus_id_set) {
            const char* env = std::getenv("FAKE_CUDA_PCI_BUS_ID");
            g_pci_bus_id = env ? env : "0000:3B:00.0";
            g_pci_bus_id_set = true;
        }
        text = g_pci_bus_id;
    }
    if (len <= 0) return 1;
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(len - 1));
    std::memcpy(bus_id, text.data(), n);
    bus_id[n] = '\0';
    return 0;
}

namespace {
constexpr char kIpcMagic[8] = {'F', 'A', 'K', 'E', 'I', 'P', 'C', 0};
}

FAKE_EXPORT int cudaIpcGetMemHandle(void* handle, void* ptr) {
    if (int st = injected("cudaIpcGetMemHandle")) return st;
    std::lock_guard lock(g_mu);
    const Alloc* a = find_alloc(reinterpret_cast<std::uintptr_t>(ptr));
    if (!a || a->kind != kDevice) return 1;
    auto* out = static_cast<unsigned char*>(handle);
    std::memset(out, 0, 64);
    std::memcpy(out, kIpcMagic, 8);
    std::memcpy(out + 8, &a->id, 8);
    return 0;
}

// The handle arrives by value: 64 bytes in the caller's argument area.
struct FakeIpcHandle {
    unsigned char bytes[64];
};

FAKE_EXPORT int cudaIpcOpenMemHandle(void** ptr, FakeIpcHandle handle, unsigned flags) {
    if (int st = injected("cudaIpcOpenMemHandle")) return st;
    if (flags != 1) return 1;
    if (knob("IPC_OPEN_NULL")) {
        *ptr = nullptr;
        return 0;
    }
    if (std::memcmp(handle.bytes, kIpcMagic, 8) != 0) return 400;  // invalid resource handle
    std::uint64_t id = 0;
    std::memcpy(&id, handle.bytes + 8, 8);
    std::lock_guard lock(g_mu);
    for (auto& [base, a] : g_allocs) {
        if (a.id != id || a.kind != kDevice || a.ipc_alias) continue;
        void* alias = mmap(nullptr, a.len ? a.len : 1, PROT_NONE, MAP_SHARED, a.memfd, 0);
        if (alias == MAP_FAILED) return 2;
        Alloc view = a;
        view.base = reinterpret_cast<std::uintptr_t>(alias);
        view.ipc_alias = true;
        view.memfd = -1;
        g_allocs[view.base] = view;
        *ptr = alias;
        return 0;
    }
    return 400;
}

FAKE_EXPORT int cudaIpcCloseMemHandle(void* ptr) {
    if (int st = injected("cudaIpcCloseMemHandle")) return st;
    std::lock_guard lock(g_mu);
    auto it = g_allocs.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == g_allocs.end() || !it->second.ipc_alias) return 400;
    munmap(ptr, it->second.len ? it->second.len : 1);
    g_allocs.erase(it);
    return 0;
}

FAKE_EXPORT int cudaStreamCreateWithFlags(void** stream, unsigned flags) {
    if (int st = injected("cudaStreamCreateWithFlags")) return st;
    auto* s = new Stream();
    s->device = thread_device();
    s->flags = flags;
    {
        std::lock_guard lock(g_mu);
        g_streams.push_back(s);
    }
    *stream = s;
    return 0;
}

FAKE_EXPORT int cudaStreamSynchronize(void* stream) {
    if (int st = injected("cudaStreamSynchronize")) return st;
    std::unique_lock lock(g_mu);
    Stream* s = resolve(stream);
    return synchronize_until(lock, s, s->enqueued);
}

FAKE_EXPORT int cudaEventCreateWithFlags(void** event, unsigned flags) {
    if (int st = injected("cudaEventCreateWithFlags")) return st;
    if (knob("EVENT_CREATE_NULL")) {
        *event = nullptr;
        return 0;
    }
    auto* e = new Event();
    e->flags = flags;
    std::lock_guard lock(g_mu);
    ++g_live_events;
    *event = e;
    return 0;
}

FAKE_EXPORT int cudaEventRecord(void* event, void* stream) {
    if (int st = injected("cudaEventRecord")) return st;
    if (!event) return 400;
    std::lock_guard lock(g_mu);
    auto* e = static_cast<Event*>(event);
    e->stream = resolve(stream);
    e->target = e->stream->enqueued;
    return 0;
}

FAKE_EXPORT int cudaEventQuery(void* event) {
    if (int st = injected("cudaEventQuery")) return st;
    if (!event) return 400;
    std::lock_guard lock(g_mu);
    auto* e = static_cast<Event*>(event);
    if (!e->stream || e->stream->done >= e->target) return 0;
    return static_cast<int>(knob("NOT_READY_STATUS"));
}

FAKE_EXPORT int cudaEventSynchronize(void* event) {
    if (int st = injected("cudaEventSynchronize")) return st;
    if (!event) return 400;
    std::unique_lock lock(g_mu);
    auto* e = static_cast<Event*>(event);
    if (!e->stream) return 0;
    return synchronize_until(lock, e->stream, e->target);
}

FAKE_EXPORT int cudaEventDestroy(void* event) {
    if (int st = injected("cudaEventDestroy")) return st;
    if (!event) return 400;
    std::lock_guard lock(g_mu);
    delete static_cast<Event*>(event);
    --g_live_events;
    return 0;
}

// ---- control functions for tests and for the fake driver ----------------------------------

FAKE_EXPORT long long fake_cuda_get(const char* name) { return knob(name); }

FAKE_EXPORT void fake_cuda_set(const char* name, long long value) {
    std::lock_guard lock(g_knob_mu);
    g_knobs[name] = value;
}

FAKE_EXPORT void fake_cuda_set_pci_bus_id(const char* text) {
    std::lock_guard lock(g_knob_mu);
    g_pci_bus_id = text;
    g_pci_bus_id_set = true;
}

FAKE_EXPORT long long fake_cuda_calls(const char* symbol) {
    std::lock_guard lock(g_knob_mu);
    auto it = g_calls.find(symbol);
    return it == g_calls.end() ? 0 : it->second;
}

FAKE_EXPORT void fake_cuda_reset_calls() {
    std::lock_guard lock(g_knob_mu);
    g_calls.clear();
}

FAKE_EXPORT int fake_cuda_injected(const char* symbol) { return injected(symbol); }

FAKE_EXPORT void* fake_cuda_device_alloc(std::size_t len, int device) { return map_device_alloc(len, device, kDevice); }

FAKE_EXPORT void* fake_cuda_managed_alloc(std::size_t len, int device) { return map_device_alloc(len, device, kManaged); }

FAKE_EXPORT int fake_cuda_device_free(void* ptr) { return free_device_alloc(ptr); }

// A readable and writable pointer to the bytes at `ptr` (the backing of device memory).
FAKE_EXPORT void* fake_cuda_backing(const void* ptr) {
    std::lock_guard lock(g_mu);
    bool ok = false;
    return translate(reinterpret_cast<std::uintptr_t>(ptr), 0, ok);
}

FAKE_EXPORT int fake_cuda_thread_device() { return thread_device(); }

FAKE_EXPORT long long fake_cuda_contexts(int device) {
    std::lock_guard lock(g_mu);
    return g_contexts[device];
}

FAKE_EXPORT int fake_cuda_stream_device(void* stream) { return resolve(stream)->device; }

FAKE_EXPORT unsigned fake_cuda_stream_flags(void* stream) { return resolve(stream)->flags; }

FAKE_EXPORT long long fake_cuda_stream_pending(void* stream) {
    std::lock_guard lock(g_mu);
    return static_cast<long long>(resolve(stream)->pending.size());
}

FAKE_EXPORT long long fake_cuda_live_events() {
    std::lock_guard lock(g_mu);
    return g_live_events;
}

FAKE_EXPORT long long fake_cuda_live_host_allocs() {
    std::lock_guard lock(g_mu);
    return g_live_host_allocs;
}

// The event's stream (null for the default stream), for tests.
FAKE_EXPORT void* fake_cuda_event_stream(void* event) {
    std::lock_guard lock(g_mu);
    auto* e = static_cast<Event*>(event);
    return e && e->stream != &g_default_stream ? e->stream : nullptr;
}

FAKE_EXPORT unsigned fake_cuda_event_flags(void* event) { return event ? static_cast<Event*>(event)->flags : 0; }

// Runs every queued copy of every stream known through events; used by tests to "finish" work.
FAKE_EXPORT void fake_cuda_run_stream(void* stream) {
    std::lock_guard lock(g_mu);
    Stream* s = resolve(stream);
    run_until(s, s->enqueued);
}

FAKE_EXPORT int fake_cuda_enqueue_copy(void* stream, std::uint64_t dst, std::uint64_t src, std::size_t len) {
    return enqueue(stream, dst, src, len);
}

// Runs every queued copy of every stream (ends blocked synchronisations under SYNC_BLOCKS).
FAKE_EXPORT void fake_cuda_run_all_streams() {
    std::lock_guard lock(g_mu);
    for (Stream* s : g_streams) run_until(s, s->enqueued);
}

// Queued copies not yet run, over every stream.
FAKE_EXPORT long long fake_cuda_pending_total() {
    std::lock_guard lock(g_mu);
    long long total = 0;
    for (const Stream* s : g_streams) total += static_cast<long long>(s->pending.size());
    return total;
}

// Synchronisations now blocked under SYNC_BLOCKS.
FAKE_EXPORT long long fake_cuda_sync_waiters() {
    std::lock_guard lock(g_mu);
    return g_sync_waiters;
}
