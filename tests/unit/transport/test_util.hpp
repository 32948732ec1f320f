#pragma once
// Helpers shared by the transport tests.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/region.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::test {

// The display text of the error the task ends with, or "<no error>".
template <class T>
std::string error_of(runtime::Task<T> t) {
    try {
        kestrum::testing::run(std::move(t));
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

// Polls `cond` for up to 30 s (the machine may be loaded); whether it came true.
template <class F>
bool eventually(F cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

// Bytes that differ at every offset within any realistic shift (pattern() repeats every 256
// bytes, which would hide a copy misplaced by a multiple of 256).
inline Bytes varied(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// The smallest complete transport: objects by id, writes recorded by offset; nothing else.
class MinimalTransport : public Transport {
public:
    explicit MinimalTransport(bool writable) : writable_(writable) {}

    runtime::Task<std::string> serve_local(std::string bind_addr, LocalStore) override { co_return bind_addr; }
    runtime::Task<Bytes> read(std::string, std::uint64_t object_id) override {
        std::lock_guard lock(mu_);
        auto it = objects_.find(object_id);
        if (it == objects_.end()) throw make_error("object {} not found", object_id);
        co_return it->second;
    }
    runtime::Task<void> touch(std::string, std::uint64_t) override { co_return; }
    runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) override {
        if (!writable_) co_await Transport::write_at(std::move(endpoint), offset, std::move(bytes));
        std::lock_guard lock(mu_);
        written_[offset] = std::move(bytes);
    }

    void put(std::uint64_t id, Bytes b) { objects_[id] = std::move(b); }
    const Bytes* written(std::uint64_t offset) const {
        auto it = written_.find(offset);
        return it == written_.end() ? nullptr : &it->second;
    }

private:
    bool writable_;
    std::mutex mu_;
    std::map<std::uint64_t, Bytes> objects_;
    std::map<std::uint64_t, Bytes> written_;
};

// Records the ids a store's touch hooks see (hooks may run on any thread).
struct TouchLog {
    std::mutex mu;
    std::vector<std::uint64_t> ids;
    LocalStore::TouchHook hook() {
        return [this](std::uint64_t id) {
            std::lock_guard lock(mu);
            ids.push_back(id);
        };
    }
    std::vector<std::uint64_t> seen() {
        std::lock_guard lock(mu);
        return ids;
    }
};

}  // namespace kestrum::transport::test
