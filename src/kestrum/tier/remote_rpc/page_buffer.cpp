/*
 * Owns a private anonymous memory mapping that is created on construction, handed over by moves
 * and unmapped exactly once, by whichever object holds it last.
 */
#include "kestrum/tier/remote_rpc/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"

namespace kestrum::tier::remote_rpc {

PageBuffer::PageBuffer(std::size_t len) {
    // mmap rejects a zero length, so an empty buffer holds no mapping.
    if (len == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096.
    const std::size_t mapped = (len + page - 1) / page * page;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        // Saved first, since formatting the message may overwrite errno.
        const int err = errno;
        throw Error(fmt::format("failed to map a receive buffer of {} bytes: {}", mapped, std::system_category().message(err)));
    }
    data_ = static_cast<std::uint8_t*>(raw);
    len_ = len;
    mapped_ = mapped;
}

PageBuffer::~PageBuffer() { unmap(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    // Without this check, a self-move would unmap the buffer's own pages.
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        len_ = std::exchange(other.len_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void PageBuffer::unmap() noexcept {
    // Null after a move or for an empty buffer.
    if (data_) ::munmap(data_, mapped_);
    data_ = nullptr;
    len_ = mapped_ = 0;
}

}  // namespace kestrum::tier::remote_rpc
