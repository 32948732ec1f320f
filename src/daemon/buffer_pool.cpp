#include "daemon/buffer_pool.hpp"

#include <cstdint>
#include <new>
#include <utility>

namespace kestrum::daemon {

std::shared_ptr<BufferPool> BufferPool::create(std::size_t max_kept_bytes) {
    return std::make_shared<BufferPool>(max_kept_bytes);
}

std::shared_ptr<std::uint8_t[]> BufferPool::take(std::size_t size) {
    if (size == 0) return nullptr;
    if (size < kMinPooled) return std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = size;
    {
        std::lock_guard lock(mu_);
        auto it = free_.lower_bound(size);
        if (it != free_.end() && it->first / 2 <= size) {
            capacity = it->first;
            buffer = std::move(it->second);
            free_.erase(it);
            kept_ -= capacity;
        }
    }
    if (!buffer) {
        // Refused before asking for memory, as std::allocator refuses it: no allocator can
        // serve more than the largest object size.
        if (size > static_cast<std::size_t>(PTRDIFF_MAX)) throw std::bad_array_new_length();
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
    // The deleter holds the pool, so a buffer may outlive every other owner of it.
    auto* data = buffer.release();
    try {
        return std::shared_ptr<std::uint8_t[]>(
            data, [pool = shared_from_this(), capacity](std::uint8_t* p) { pool->give_back(p, capacity); });
    } catch (...) {
        delete[] data;
        throw;
    }
}

void BufferPool::give_back(std::uint8_t* data, std::size_t capacity) {
    std::unique_ptr<std::uint8_t[]> buffer(data);
    std::lock_guard lock(mu_);
    if (kept_ + capacity > max_kept_) return;  // freed on leaving, outside the bound
    try {
        free_.emplace(capacity, std::move(buffer));
    } catch (...) {
        return;  // no room for the entry: the buffer is freed instead
    }
    kept_ += capacity;
}

void BufferPool::drop_kept() {
    std::multimap<std::size_t, std::unique_ptr<std::uint8_t[]>> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(free_);
        kept_ = 0;
    }
    // Freed here, outside the lock.
}

std::size_t BufferPool::kept_bytes() const {
    std::lock_guard lock(mu_);
    return kept_;
}

}  // namespace kestrum::daemon
