// A fake GPUDirect Storage library for tests, built as libcufile.so. It offers the six entry
// points the system uses, declared from how the system calls them: the driver and registration
// calls answer a pair of 32-bit statuses (cuFile status, CUDA status), and a read answers a
// byte count, 0 for no progress or a negated errno value.
//
// A read is a pread of the registered descriptor into the destination; an address of the fake
// CUDA runtime's simulated device memory is written through its backing. Descriptors opened
// with O_DIRECT are read through an aligned bounce buffer, as the real library does for
// unaligned requests.
//
// Knobs: each knob NAME starts from the environment variable FAKE_CUFILE_<NAME> (or 0) and can
// be changed at run time with fake_cufile_set():
//   <symbol>_STATUS, <symbol>_CUDA_STATUS  the status pair every call of the driver-open and
//                                          registration entries answers (0, 0: succeed)
//   READ_MAX_CHUNK        the most bytes one cuFileRead transfers (0: no limit)
//   READ_INJECT_AT        the n-th cuFileRead call (1-based, counted since the last log clear)
//                         answers READ_INJECT_RESULT instead of reading (0: never)
//   READ_INJECT_RESULT    the answer then: 0, a negated errno value, or a made-up count
//   READ_HOLD             while non-zero, cuFileRead waits before reading (at most a minute);
//                         READ_HELD reads 1 while a read waits
// Every call appends one line to the call log (fake_cufile_log), e.g.
//   "cuFileHandleRegister fd=7 direct=1", "cuFileBufRegister len=8192",
//   "cuFileRead size=8192 file_offset=0 buf_offset=0 -> 4096".

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" void* fake_cuda_backing(const void* ptr);

namespace {

struct Status {
    std::int32_t cufile;
    std::int32_t cuda;
};

struct Descriptor {
    std::int32_t handle_type;
    union {
        int fd;
        void* other;
    } handle;
    const void* fs_ops;
};

struct Handle {
    int fd = -1;
    bool direct = false;
};

std::mutex g_mu;
std::map<std::string, long long> g_knobs;
std::string g_log;
std::string g_log_copy;
std::map<const void*, std::size_t> g_buffers;  // registered base -> length
long long g_reads = 0;

long long knob_locked(const std::string& name) {
    auto it = g_knobs.find(name);
    if (it != g_knobs.end()) return it->second;
    long long value = 0;
    if (const char* env = std::getenv(("FAKE_CUFILE_" + name).c_str())) value = std::strtoll(env, nullptr, 10);
    g_knobs.emplace(name, value);
    return value;
}

void log_locked(const std::string& line) {
    g_log += line;
    g_log += '\n';
}

Status injected_locked(const std::string& symbol) {
    return Status{static_cast<std::int32_t>(knob_locked(symbol + "_STATUS")),
                  static_cast<std::int32_t>(knob_locked(symbol + "_CUDA_STATUS"))};
}

std::string status_suffix(Status st) {
    if (st.cufile == 0) return "";
    return " -> " + std::to_string(st.cufile);
}

// pread of `len` bytes at `offset` into `dst`; through an aligned bounce buffer when the
// descriptor bypasses the page cache. The byte count or a negated errno value.
ssize_t read_at(const Handle& h, unsigned char* dst, std::size_t len, off_t offset) {
    if (!h.direct) {
        ssize_t n = ::pread(h.fd, dst, len, offset);
        return n < 0 ? -errno : n;
    }
    constexpr std::size_t kAlign = 4096;
    const off_t start = offset - offset % static_cast<off_t>(kAlign);
    const std::size_t skip = static_cast<std::size_t>(offset - start);
    const std::size_t span = (skip + len + kAlign - 1) / kAlign * kAlign;
    void* bounce = nullptr;
    if (::posix_memalign(&bounce, kAlign, span) != 0) return -ENOMEM;
    ssize_t n = ::pread(h.fd, bounce, span, start);
    ssize_t out;
    if (n < 0) {
        out = -errno;
    } else if (static_cast<std::size_t>(n) <= skip) {
        out = 0;
    } else {
        out = static_cast<ssize_t>(std::min(len, static_cast<std::size_t>(n) - skip));
        std::memcpy(dst, static_cast<unsigned char*>(bounce) + skip, static_cast<std::size_t>(out));
    }
    std::free(bounce);
    return out;
}

}  // namespace

FAKE_EXPORT Status cuFileDriverOpen() {
    std::lock_guard lock(g_mu);
    auto st = injected_locked("cuFileDriverOpen");
    log_locked("cuFileDriverOpen" + status_suffix(st));
    return st;
}

FAKE_EXPORT Status cuFileHandleRegister(void** handle, Descriptor* descriptor) {
    std::lock_guard lock(g_mu);
    auto st = injected_locked("cuFileHandleRegister");
    const int fd = descriptor->handle.fd;
    const int flags = ::fcntl(fd, F_GETFL);
    log_locked("cuFileHandleRegister fd=" + std::to_string(fd) + " type=" + std::to_string(descriptor->handle_type) +
               " direct=" + std::to_string(flags >= 0 && (flags & O_DIRECT) ? 1 : 0) + status_suffix(st));
    if (st.cufile != 0) return st;
    if (descriptor->handle_type != 1 || flags < 0 || descriptor->fs_ops != nullptr) return Status{5001, 0};
    *handle = new Handle{fd, (flags & O_DIRECT) != 0};
    return st;
}

FAKE_EXPORT void cuFileHandleDeregister(void* handle) {
    std::lock_guard lock(g_mu);
    auto* h = static_cast<Handle*>(handle);
    log_locked("cuFileHandleDeregister fd=" + std::to_string(h ? h->fd : -1));
    delete h;
}

FAKE_EXPORT Status cuFileBufRegister(const void* base, std::size_t length, int flags) {
    std::lock_guard lock(g_mu);
    auto st = injected_locked("cuFileBufRegister");
    log_locked("cuFileBufRegister len=" + std::to_string(length) + " flags=" + std::to_string(flags) +
               status_suffix(st));
    if (st.cufile == 0) g_buffers[base] = length;
    return st;
}

FAKE_EXPORT Status cuFileBufDeregister(const void* base) {
    std::lock_guard lock(g_mu);
    log_locked("cuFileBufDeregister");
    if (g_buffers.erase(base) == 0) return Status{5002, 0};
    return Status{0, 0};
}

FAKE_EXPORT ssize_t cuFileRead(void* handle, void* base, std::size_t size, off_t file_offset, off_t buf_offset) {
    // Held reads wait (at most a minute) until the test lets them go; READ_HELD shows one waiting.
    for (int waited = 0; waited < 60000; ++waited) {
        {
            std::lock_guard lock(g_mu);
            if (knob_locked("READ_HOLD") == 0) break;
            g_knobs["READ_HELD"] = 1;
        }
        ::usleep(1000);
    }
    std::lock_guard lock(g_mu);
    g_knobs["READ_HELD"] = 0;
    const auto* h = static_cast<const Handle*>(handle);
    ++g_reads;
    std::string line = "cuFileRead size=" + std::to_string(size) + " file_offset=" + std::to_string(file_offset) +
                       " buf_offset=" + std::to_string(buf_offset);
    ssize_t result;
    const long long inject_at = knob_locked("READ_INJECT_AT");
    if (inject_at != 0 && g_reads == inject_at) {
        result = static_cast<ssize_t>(knob_locked("READ_INJECT_RESULT"));
    } else {
        std::size_t len = size;
        const long long chunk = knob_locked("READ_MAX_CHUNK");
        if (chunk > 0 && len > static_cast<std::size_t>(chunk)) len = static_cast<std::size_t>(chunk);
        // A registered buffer is never read past its end.
        auto reg = g_buffers.find(base);
        if (reg != g_buffers.end() && static_cast<std::size_t>(buf_offset) + len > reg->second) {
            result = -EFAULT;
        } else {
            auto* dst = static_cast<unsigned char*>(fake_cuda_backing(base)) + buf_offset;
            result = read_at(*h, dst, len, file_offset);
        }
    }
    log_locked(line + " -> " + std::to_string(result));
    return result;
}

// ---- test controls ---------------------------------------------------------------------------

FAKE_EXPORT long long fake_cufile_get(const char* name) {
    std::lock_guard lock(g_mu);
    return knob_locked(name);
}

FAKE_EXPORT void fake_cufile_set(const char* name, long long value) {
    std::lock_guard lock(g_mu);
    g_knobs[name] = value;
}

// The call log so far; the text stays valid until the next call of this function.
FAKE_EXPORT const char* fake_cufile_log() {
    std::lock_guard lock(g_mu);
    g_log_copy = g_log;
    return g_log_copy.c_str();
}

// Clears the log and restarts the read count of READ_INJECT_AT.
FAKE_EXPORT void fake_cufile_clear_log() {
    std::lock_guard lock(g_mu);
    g_log.clear();
    g_reads = 0;
}

// Buffers registered and not yet deregistered.
FAKE_EXPORT long long fake_cufile_registered_buffers() {
    std::lock_guard lock(g_mu);
    return static_cast<long long>(g_buffers.size());
}
