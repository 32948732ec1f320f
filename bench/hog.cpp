/*
 * Forks busy children on construction and keeps their pids in one list, which stop_all kills,
 * reaps and empties, whether the destructor or a failed fork calls it.
 */
#include "bench/hog.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrum::bench {

namespace {

[[noreturn]] void spin(pid_t parent) {
    // Dies with the bench, even if it is killed; and if it went before this line ran.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Must follow the prctl call: the other way round, a parent dying between the two would go
    // unnoticed.
    if (::getppid() != parent) ::_exit(0);
    (void)::setpriority(PRIO_PROCESS, 0, 19);
    volatile std::uint64_t counter = 0;
    for (;;) counter = counter + 1;
}

}  // namespace

CpuHogs::CpuHogs(std::size_t n) {
    const pid_t parent = ::getpid();
    for (std::size_t i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            // Built before stop_all can change errno. No destructor runs after this throw, so
            // stop_all has to be called here.
            auto why = std::string("cpu hog: fork failed: ") + std::strerror(errno);
            stop_all();
            throw std::runtime_error(why);
        }
        if (pid == 0) spin(parent);
        pids_.push_back(pid);
    }
}

CpuHogs::~CpuHogs() { stop_all(); }

void CpuHogs::stop_all() {
    // All are signalled before the first wait, so they die together.
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pids_.clear();
}

}  // namespace kestrum::bench
