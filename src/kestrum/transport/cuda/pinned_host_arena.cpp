#include "kestrum/transport/cuda/pinned_host_arena.hpp"

#include "kestrum/error/error.hpp"

namespace kestrum::transport::cuda {

// Until the CUDA runtime loader is available, no pinned memory can be had: callers take
// their pageable fall-backs.
PinnedHostArena PinnedHostArena::create(std::size_t) { throw Error("CUDA runtime is not available"); }

PinnedHostArena& PinnedHostArena::operator=(PinnedHostArena&& o) noexcept {
    if (this != &o) {
        PinnedHostArena old(std::move(*this));
        base_ = o.base_;
        len_ = o.len_;
        o.base_ = nullptr;
        o.len_ = 0;
    }
    return *this;
}

PinnedHostArena::~PinnedHostArena() = default;

}  // namespace kestrum::transport::cuda
