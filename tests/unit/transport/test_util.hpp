#pragma once
// Helpers shared by the transport tests.

#include <cstdint>
#include <string>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/transport/region.hpp"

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

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

}  // namespace kestrum::transport::test
