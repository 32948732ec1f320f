#pragma once
// Counts of the system calls that move bytes, wait for sockets or set them up, made by any
// thread of this process. The bench defines these libc functions itself (each counts, then
// calls libc's own), so both sides of a row are counted alike without a tracer: read, write,
// readv, writev, send, sendto, sendmsg, recv, recvfrom, recvmsg, setsockopt, connect, accept,
// accept4, epoll_ctl, timerfd_settime, and the waits epoll_wait, epoll_pwait and poll. futex
// calls, and calls that libraries make from inside libc, are not seen.

#include <cstdint>

namespace kestrum::bench {

struct CallCounts {
    std::uint64_t calls = 0;  // every counted call, the waits included
    std::uint64_t waits = 0;  // epoll_wait, epoll_pwait and poll: the reactor rounds
};

// The counts since the process started.
CallCounts call_counts();

}  // namespace kestrum::bench
