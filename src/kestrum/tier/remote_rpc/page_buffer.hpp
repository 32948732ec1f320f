#pragma once
// PageBuffer: a fixed-length byte buffer in pages mapped for it alone. A page holds memory only
// once something is written into it, and every page goes back to the system when the buffer is
// destroyed. A cache node keeps one per control connection: a burst of connections that send
// nothing or a few bytes costs a page each at most, and nothing once they have closed, where
// buffers from malloc would be faulted in whole and their memory kept by the heaps afterwards.

#include <cstddef>
#include <cstdint>

namespace kestrum::tier::remote_rpc {

class PageBuffer {
public:
    PageBuffer() = default;
    // Maps `len` bytes (rounded up to whole pages); throws the mapping's error.
    explicit PageBuffer(std::size_t len);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    // The length asked for; zero for a buffer that maps nothing.
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

private:
    void unmap() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace kestrum::tier::remote_rpc
