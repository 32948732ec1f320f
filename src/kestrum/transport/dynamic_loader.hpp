#pragma once
// Helpers for the platform libraries that are opened with dlopen at run time (the CUDA runtime,
// the NIXL C API) instead of being linked.

#include <dlfcn.h>

#include <string>

namespace kestrum::transport {

// The dynamic loader's last error text (clearing it), or a fixed text when it has none.
inline std::string loader_error() {
    const char* e = dlerror();
    return e ? std::string(e) : std::string("unknown dynamic loader error");
}

// Stores an entry point found by dlsym in the typed function pointer `slot`.
template <class Fn>
void take_symbol(Fn& slot, void* entry) {
    slot = reinterpret_cast<Fn>(entry);
}

}  // namespace kestrum::transport
