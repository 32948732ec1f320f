#pragma once
// CpuHogs: one busy-looping child process per processor at the lowest priority (nice 19), for
// a run of the table under load. Processes rather than threads, so their context switches stay
// out of the bench's own counts. They die with the bench (a parent-death signal) and are
// killed and reaped when the object goes.

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace kestrum::bench {

class CpuHogs {
public:
    // Starts `n` hogs. Call it before any thread starts (it forks).
    explicit CpuHogs(std::size_t n);
    ~CpuHogs();
    CpuHogs(const CpuHogs&) = delete;
    CpuHogs& operator=(const CpuHogs&) = delete;

    std::size_t size() const { return pids_.size(); }

private:
    void stop_all();
    std::vector<pid_t> pids_;
};

}  // namespace kestrum::bench
