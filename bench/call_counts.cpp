/*
 * Interposes on libc's I/O and wait functions by defining them under their own names, so calls
 * that resolve to these symbols pass through here. Each definition bumps a process-wide counter,
 * then forwards to the next definition that the dynamic linker knows. Waits are counted twice
 * over, once as a call and once as a wait. The counters only grow, so a caller who wants the cost
 * of an interval reads them before and after it and subtracts.
 */
#include "bench/call_counts.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// Constant-initialized, so a counted call made during another file's static initialization already
// finds a valid zero.
std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_waits{0};

// Runs before the real function, so calls that fail or block are counted too. Relaxed order is
// enough because the counters publish no other data. One epoll_wait adds 1 to both counters, one
// read adds 1 to g_calls alone.
void count(bool wait) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (wait) g_waits.fetch_add(1, std::memory_order_relaxed);
}

// libc's own definition of `name`, found once.
template <class F>
F* libc(F*, const char* name) {
    // RTLD_NEXT skips the object that holds this code. An ordinary lookup could return the wrapper
    // itself, which would then call itself without end. The unnamed pointer argument only supplies
    // the type F.
    return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each definition counts the call and hands it to libc's function of the same name.
#define KESTRUM_COUNTED(wait, ret, name, params, args, ...)           \
    extern "C" ret name params __VA_ARGS__ {                          \
        count(wait);                                                  \
        static auto* const real = libc(&::name, #name);               \
        return real args;                                             \
    }

// Signatures must match the declarations in the system headers, hence the __restrict and __THROW
// below. Each function looks up its own `real` on its first call, and the real call comes last, so
// its result and errno reach the caller untouched.
KESTRUM_COUNTED(false, ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
KESTRUM_COUNTED(false, ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
KESTRUM_COUNTED(false, ssize_t, readv, (int fd, const iovec* iov, int n), (fd, iov, n))
KESTRUM_COUNTED(false, ssize_t, writev, (int fd, const iovec* iov, int n), (fd, iov, n))
KESTRUM_COUNTED(false, ssize_t, send, (int fd, const void* buf, size_t n, int flags), (fd, buf, n, flags))
KESTRUM_COUNTED(false, ssize_t, recv, (int fd, void* buf, size_t n, int flags), (fd, buf, n, flags))
KESTRUM_COUNTED(false, ssize_t, sendto,
                (int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len),
                (fd, buf, n, flags, to, to_len))
KESTRUM_COUNTED(false, ssize_t, recvfrom,
                (int fd, void* __restrict buf, size_t n, int flags, sockaddr* __restrict from,
                 socklen_t* __restrict from_len),
                (fd, buf, n, flags, from, from_len))
KESTRUM_COUNTED(false, ssize_t, sendmsg, (int fd, const msghdr* msg, int flags), (fd, msg, flags))
KESTRUM_COUNTED(false, ssize_t, recvmsg, (int fd, msghdr* msg, int flags), (fd, msg, flags))
KESTRUM_COUNTED(false, int, setsockopt, (int fd, int level, int name, const void* value, socklen_t len),
                (fd, level, name, value, len), __THROW)
KESTRUM_COUNTED(false, int, connect, (int fd, const sockaddr* addr, socklen_t len), (fd, addr, len))
KESTRUM_COUNTED(false, int, accept, (int fd, sockaddr* __restrict addr, socklen_t* __restrict len),
                (fd, addr, len))
KESTRUM_COUNTED(false, int, accept4, (int fd, sockaddr* __restrict addr, socklen_t* __restrict len, int flags),
                (fd, addr, len, flags))
KESTRUM_COUNTED(false, int, epoll_ctl, (int epfd, int op, int fd, epoll_event* event), (epfd, op, fd, event),
                __THROW)
KESTRUM_COUNTED(false, int, timerfd_settime, (int fd, int flags, const itimerspec* value, itimerspec* old),
                (fd, flags, value, old), __THROW)
KESTRUM_COUNTED(true, int, epoll_wait, (int epfd, epoll_event* events, int max, int timeout),
                (epfd, events, max, timeout))
KESTRUM_COUNTED(true, int, epoll_pwait, (int epfd, epoll_event* events, int max, int timeout, const sigset_t* mask),
                (epfd, events, max, timeout, mask))
KESTRUM_COUNTED(true, int, poll, (pollfd* fds, nfds_t n, int timeout), (fds, n, timeout))

namespace kestrum::bench {

// The two loads are not one snapshot: a poll by another thread between them can show up in waits
// but not in calls.
CallCounts call_counts() {
    return {g_calls.load(std::memory_order_relaxed), g_waits.load(std::memory_order_relaxed)};
}

}  // namespace kestrum::bench
