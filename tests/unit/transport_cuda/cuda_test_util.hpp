#pragma once
// Small helpers shared by the CUDA scenario tests.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/error/error.hpp"

namespace kestrum::testing {

// n bytes of a recognisable pattern that differs per seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// An environment variable, or empty.
inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The message of the Error that `body` throws, or "<no error>".
inline std::string error_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

// Runs `body` on a new thread: it starts unbound, on the CUDA runtime's initial device.
inline void on_fresh_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

}  // namespace kestrum::testing
