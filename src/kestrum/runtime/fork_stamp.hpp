#pragma once
// The process something was made in. fork() copies it into the child, where it reads as forked
// away: anything that owns threads, publications or descriptors shared with its parent (a
// client, like a Runtime) keeps one and refuses to work in a copy of its process.

#include <sys/types.h>

#include <cstdint>

namespace kestrum::runtime {

class ForkStamp {
public:
    ForkStamp();
    // Whether this process is a fork() child (or a later descendant) of the one that made it.
    bool forked_away() const;
    // The process that made it.
    pid_t owner_pid() const { return owner_pid_; }

private:
    pid_t owner_pid_;
    std::uint64_t forks_at_start_;
};

}  // namespace kestrum::runtime
